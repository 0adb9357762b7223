"""Hostile-input walk over the package's extension modules.

Run as a script by tests/test_hostile.py, one process per module:

    python hostile_walk.py MODULE START FD

It finds every public callable of MODULE by introspection (module-level
functions, the private helpers other modules call, and the methods of the
module's classes), finds a baseline call of each that works, then calls it
again with one argument at a time replaced by each value of a table of hostile
values. Before each call it writes "S <index> <label>" to file descriptor FD and
after it "E <index> ok" or "E <index> BAD <what went wrong>", so that the parent
can name the call that crashed or hung the process and start a new process
from the next index.
"""

from __future__ import annotations

import array
import copy
import dataclasses
import decimal
import fractions
import importlib
import importlib.machinery
import importlib.util
import inspect
import itertools
import math
import pkgutil
import re
import sys
import warnings

import numpy as np

import hostile_runner

# Text that shows a C++ exception leaked through the binding layer.
CXX_TEXT = ("std::", "bad_cast", "bad_alloc", "max_size", "vector<", "basic_string", "nanobind::",
            "terminate called", "bad_array_new_length", "bad_variant", "bad_optional", "bad_function_call",
            "bad_any_cast", "bad_weak_ptr", "_M_", "map::at", "stoi", "stod", "stoll")


class Boom(Exception):
    """Raised by the hostile objects' own methods; passing it on is fine."""


class BadFloat:
    def __float__(self):
        raise Boom("__float__")


class BadIndex:
    def __index__(self):
        raise Boom("__index__")

    def __int__(self):
        raise Boom("__int__")


class BadBool:
    def __bool__(self):
        raise Boom("__bool__")

    def __float__(self):
        return 1.0


class BadIter:
    def __iter__(self):
        raise Boom("__iter__")

    def __len__(self):
        return 3


class HugeLen:
    def __len__(self):
        return sys.maxsize

    def __getitem__(self, i):
        if i < 3:
            return 1.0
        raise IndexError(i)


class BadSeq(list):
    """A list whose every access raises."""

    def __iter__(self):
        raise Boom("__iter__")

    def __getitem__(self, i):
        raise Boom("__getitem__")

    def __len__(self):
        raise Boom("__len__")


class BadClass:
    @property
    def __class__(self):
        raise Boom("__class__")


class OddNdim(np.ndarray):
    """An array subclass whose ndim is not an int."""

    @property
    def ndim(self):
        return "one"


class RaisingNdim(np.ndarray):
    @property
    def ndim(self):
        raise Boom("ndim")


class DecoyGenerator(np.random.Generator):
    """A Generator whose bit_generator property hands out a fresh one."""

    @property
    def bit_generator(self):
        return np.random.PCG64(7)


class Clearer:
    """A number that empties the list holding it when it is converted."""

    def __init__(self, owner):
        self.owner = owner

    def __float__(self):
        self.owner.clear()
        return 1.0

    def __index__(self):
        self.owner.clear()
        return 1


class ShrinkingList(list):
    """A list of numbers that empties itself while being read."""

    def __iter__(self):
        self.clear()
        return iter([1.0, 2.0, 3.0])


def _clearing_list():
    out = [1.0, 2.0, 3.0]
    out.insert(1, Clearer(out))
    return out


def _clearing_rows():
    out = [(0.0, 10.0, 1, 0), (10.0, 20.0, 1, 0)]
    out.append((20.0, 30.0, Clearer(out), 0))
    out.append((30.0, 40.0, 1, Clearer(out)))
    return out


def _raise(*_a, **_k):
    raise Boom("callable")


def _nan_fn(*_a, **_k):
    return math.nan


def _text_fn(*_a, **_k):
    return "\udcff"


def _array_fn(*_a, **_k):
    return np.array([1.0, 2.0])


def _read_only():
    a = np.arange(1.0, 5.0)
    a.flags.writeable = False
    return a


def _hostile_values():
    """(label, factory) pairs; factories give a fresh value for each call."""
    v = [
        ("nan", lambda: math.nan), ("inf", lambda: math.inf), ("-inf", lambda: -math.inf),
        ("-0.0", lambda: -0.0), ("1e308", lambda: 1e308), ("-1e308", lambda: -1e308), ("5e-324", lambda: 5e-324),
        ("0", lambda: 0), ("-1", lambda: -1), ("2**31", lambda: 2**31), ("10**9", lambda: 10**9),
        ("2**62", lambda: 2**62), ("2**63-1", lambda: 2**63 - 1), ("2**63", lambda: 2**63), ("-2**63-1", lambda: -2**63 - 1),
        ("10**400", lambda: 10**400), ("True", lambda: True), ("None", lambda: None),
        ("''", lambda: ""), ("'abc'", lambda: "abc"), ("lone surrogate", lambda: "\udcff"),
        ("'nan'", lambda: "nan"), ("b'\\xff'", lambda: b"\xff"), ("object()", object),
        ("[]", list), ("()", tuple), ("{}", dict), ("set", lambda: {1.0, 2.0}),
        ("[nan]*3", lambda: [math.nan] * 3), ("[inf, 1, 2]", lambda: [math.inf, 1.0, 2.0]),
        ("[-1, -2, -3]", lambda: [-1.0, -2.0, -3.0]), ("[0, 0, 0]", lambda: [0.0, 0.0, 0.0]),
        ("[1e308]*30", lambda: [1e308] * 30), ("[None]", lambda: [None]), ("['\\udcff']", lambda: ["\udcff"]),
        ("ragged [1, [2]]", lambda: [1.0, [2.0]]), ("ragged [[1, 2], [3]]", lambda: [[1.0, 2.0], [3.0]]),
        ("rows of text", lambda: [("a", "b", "c", "d")]), ("[[]]", lambda: [[]]),
        ("rows with nan", lambda: [(0, math.nan, 1, 0), (math.nan, 20, 1, 0)]),
        ("rows with 1e19 counts", lambda: [(0, 100, 1e19, 0), (100, 200, 1e19, 0)]),
        ("rows with huge int counts", lambda: [(0, 100, 2**70, 0), (100, 200, 1, 2**70)]),
        ("rows with negative", lambda: [(-10, -5, -1, -1)]),
        ("rows with __float__ raises", lambda: [(0, 10, BadFloat(), 0), (10, 20, 1, BadIndex())]),
        ("rows cleared by an item", _clearing_rows), ("rows of 5 items", lambda: [(0, 10, 1, 0, 0), (10, 20, 1, 0, 0)]),
        ("rows of bools", lambda: [(False, True, True, False), (True, True, True, True)]),
        ("rows with 0.5 counts", lambda: [(0, 10, 0.5, 0), (10, 20, 1.5, 0.25)]),
        ("rows of dicts", lambda: [{"a": 1}, {"b": 2}]),
        ("dict with lone surrogate key", lambda: {"\udcff": "\udcff"}), ("{'a': nan}", lambda: {"a": math.nan}),
        ("np.nan", lambda: np.float64("nan")), ("np.float32(inf)", lambda: np.float32("inf")),
        ("np.uint64(2**63)", lambda: np.uint64(2**63)), ("np.int64(-1)", lambda: np.int64(-1)),
        ("np.bool_(True)", lambda: np.bool_(True)), ("np.complex128(1j)", lambda: np.complex128(1j)),
        ("np.array(1.0) 0-d", lambda: np.array(1.0)), ("np 2-D", lambda: np.ones((3, 2))),
        ("np empty", lambda: np.array([], dtype=float)), ("np object", lambda: np.array([1.0, "a", None], dtype=object)),
        ("np text", lambda: np.array(["a", "b"])), ("np complex", lambda: np.array([1 + 1j, 2.0])),
        ("np [1, 2] (truth raises)", lambda: np.array([1, 2])), ("np uint64 big", lambda: np.array([2**63, 1], dtype=np.uint64)),
        ("np datetime", lambda: np.array(["2020-01-01"], dtype="datetime64[D]")),
        ("np strided", lambda: np.arange(12.0)[::3]), ("np masked", lambda: np.ma.masked_array([1.0, 2.0, 3.0], mask=[0, 1, 0])),
        ("np subclass odd ndim", lambda: np.arange(1.0, 4.0).view(OddNdim)),
        ("np subclass raising ndim", lambda: np.arange(1.0, 4.0).view(RaisingNdim)),
        ("np Generator", lambda: np.random.default_rng(5)), ("Generator subclass", lambda: DecoyGenerator(np.random.PCG64(5))),
        ("np SeedSequence", lambda: np.random.SeedSequence(5)), ("np RandomState", lambda: np.random.RandomState(5)),
        ("range(3)", lambda: range(3)), ("array.array", lambda: array.array("d", [1.0, 2.0, 3.0])),
        ("generator", lambda: (x for x in (1.0, 2.0))), ("__float__ raises", BadFloat), ("__index__ raises", BadIndex),
        ("__bool__ raises", BadBool), ("__iter__ raises", BadIter), ("len() = sys.maxsize", HugeLen),
        ("list whose access raises", lambda: BadSeq([1.0, 2.0])), ("__class__ raises", BadClass),
        ("[1, 2, __float__ raises]", lambda: [1.0, 2.0, BadFloat()]),
        ("list cleared by an item", _clearing_list), ("list cleared while read", lambda: ShrinkingList([1.0, 2.0])),
        ("callable that raises", lambda: _raise), ("callable giving nan", lambda: _nan_fn),
        ("callable giving text", lambda: _text_fn), ("callable giving array", lambda: _array_fn),
        ("callable giving inf", lambda: lambda *a, **k: math.inf), ("callable giving -1", lambda: lambda *a, **k: -1.0),
        ("callable giving 2", lambda: lambda *a, **k: 2.0), ("str subclass", lambda: type("S", (str,), {})("weibull")),
        ("float subclass nan", lambda: type("F", (float,), {})("nan")), ("int subclass huge", lambda: type("I", (int,), {})(2**64)),
        ("np [nan, 1, 2]", lambda: np.array([math.nan, 1.0, 2.0])), ("np big-endian", lambda: np.arange(1.0, 4.0).astype(">f8")),
        ("np read-only", _read_only), ("np float32", lambda: np.arange(1.0, 4.0, dtype=np.float32)),
        ("np int [-3, 0, 3]", lambda: np.array([-3, 0, 3])), ("np bool", lambda: np.array([True, False])),
        # a count given as a fraction, a bool among measurements, decimals
        ("2.5", lambda: 2.5), ("[True, 2, 3]", lambda: [True, 2.0, 3.0]),
        ("Decimal('NaN')", lambda: decimal.Decimal("NaN")), ("Decimal('1.5')", lambda: decimal.Decimal("1.5")),
        ("Decimal('-Infinity')", lambda: decimal.Decimal("-Infinity")),
        # a scale or shape so small that powers and quotients of it leave the
        # doubles, a list holding the smallest double or an integer past them,
        # an exact fraction, and rows one level too deep
        ("1e-300", lambda: 1e-300), ("[5e-324, 1, 2]", lambda: [5e-324, 1.0, 2.0]),
        ("[2**70, 1, 2]", lambda: [2**70, 1, 2]), ("Fraction(1, 3)", lambda: fractions.Fraction(1, 3)),
        ("np 3-D", lambda: np.ones((2, 2, 2))),
    ]
    return v


HOSTILE = _hostile_values()

# ---- baselines ----
TIMES = [3.0, 7.0, 12.0, 20.0, 31.0, 45.0, 60.0]
TIMES40 = [10.0 * (i + 1) ** 0.8 for i in range(40)]
ROWS = [(0, 100, 2, 0), (100, 200, 3, 1), (200, 300, 4, 2)]


def _model():
    try:
        from quorvel.estimate import durnop

        return durnop.exponential_model(0.01)
    except Exception:  # a module that is not built: no model
        return None


def _cdf(t):
    return 1.0 - math.exp(-t / 100.0) if t > 0 else 0.0


# Known argument names and a value that works for them; unknown names try the
# generic candidates below in turn.
BY_NAME = {
    "failures": [TIMES], "times": [TIMES, [0.0, 10.0, 20.0, 30.0], TIMES40], "event_times": [TIMES],
    "x": [[1.0, 2.0, 3.0, 4.0]], "y": [[1.2, 1.9, 3.1, 4.2]], "y_fit": [[1.0, 2.0, 3.0, 4.0]],
    "ns": [[90, 80, 72, 65]], "intervals": [ROWS], "rows": [ROWS],
    "points": [[(10.0, 0.1), (20.0, 0.3), (30.0, 0.6)]],
    "n": [10], "n_units": [10], "r": [3, 0.5], "ttt": [500.0], "alpha": [0.05], "type1": [True],
    "situation": ["complete"], "test_time": [100.0], "tau": [100.0], "cp": [1.0], "cf": [5.0],
    "period": [100.0], "machines": [10], "breakdown_cost": [5.0], "replace_cost": [1.0], "step": [10.0],
    "t_grid": [[10.0, 20.0, 30.0, 40.0]], "r_grid": [[0.9, 0.8, 0.6, 0.5]],
    "negll": [lambda v: float(sum(x * x for x in v))], "mu": [1.0], "s": [1.0], "cdf": [_cdf],
    "ci": [0.95], "lam": [0.01], "q": [10.0], "t": [50.0], "model": ["<model>"], "test_end": [None], "t_end": [100.0],
    "root": ["<block>"], "node": ["<block>"], "blocks": [["<block>"]], "mission": [100.0],
    "text": ["0.001 + 0.002*t"], "lam_texts": [["0.001", "0.002*t"]], "k": [3],
    "sigma": [1.0], "yf": [[0.1, 0.5, 1.0]], "yc": [[1.5]], "lo": [[1.0]], "hi": [[2.0]],
    "theta": [10.0], "f": [[1.0, 2.0, 3.0]], "c": [[4.0]], "target": [0.9],
    "lefts": [[0.0, 1.0, 2.0]], "rights": [[1.0, 3.0, 4.0]], "fun": [lambda v: float(sum(x * x for x in v))],
    # Symbolic certification in a child process is walked through its own
    # argument; every other hostile call of an expression hazard skips it.
    "sym_mode": ["off"],
    # Degradation readings: three units read at TIMES, and gaps with increments.
    "paths": [[[1.0, 2.5, 3.1, 4.8, 6.0, 7.9, 9.0], [0.6, 1.9, 2.2, 3.0, 4.4, 6.1, 6.5],
               [0.9, 1.4, 2.8, 3.3, 5.2, 5.9, 7.7]]],
    "d_threshold": [12.0], "v": [1.0], "u": [1.0], "gaps": [[1.0, 2.0, 1.5, 3.0]], "increments": [[0.5, 2.5, 1.0, 2.0]],
}
GENERIC = [TIMES, 1.0, 10, 0.5, ROWS, "weibull", None, "<model>", _cdf]


# Working calls of public callables that the generic values above cannot
# build (a law's name, a record from another call, a mapping of units): full
# name -> a function giving the arguments by name. Each must work; the walk
# then makes each argument hostile in turn from there.
def _law(kind="weibull", **params):
    from quorvel.estimate import durnop

    return durnop.Durnop(kind, params or {"beta": 1.5, "eta": 1000.0}, params.get("beta", 1.5))


def _blocks():
    from quorvel.core import prumel

    return [prumel.Block(n, _law("exponential", **{"lambda": 1e-4 * (i + 1)})) for i, n in enumerate("abc")]


def _diagram():
    from quorvel.core import prumel

    a, b, c = _blocks()
    return prumel.Series([a, prumel.Parallel([b, c])])


def _units():
    return {"u1": ([120.0, 340.0, 510.0, 790.0], 900.0), "u2": ([200.0, 450.0, 610.0], 800.0),
            "u3": ([90.0, 300.0, 520.0, 700.0, 880.0], 1000.0)}


def _demo_plan():
    from quorvel.estimate import kavrel

    return kavrel.demonstration_plan("reliability", 0.9, target_time=100.0, beta=1.5)


def _probit_factor():
    from quorvel.estimate import probit

    return probit.fit_probit_factor(PROBIT_S * 2, [20] * 8, [2, 6, 12, 17, 3, 8, 14, 18], ["a"] * 4 + ["b"] * 4,
                                    transform="log")


def _vonnik_fit():
    from quorvel.estimate import vonnik

    return vonnik.fit_vonnik(VONNIK_F, VONNIK_FS, use_stress=40.0, mission=1000.0)


def _id_rows():
    from quorvel.estimate import zandrik

    return zandrik.fit_candidates(TIMES40, [])


def _ruskett():
    from quorvel.core import ruskett

    return ruskett.analyze_ruskett(*FAULT_TREE, "T")


def _interval_rows():
    from quorvel.estimate import zandrik

    return zandrik.interval_id(INTERVAL_L, INTERVAL_R)[0]


def _turnbull_rows():
    from quorvel.estimate import zandrik

    return zandrik.turnbull_estimate(INTERVAL_L, INTERVAL_R)


FAULT_TREE = ({"T": ("or", ["C", "G"]), "G": ("and", ["A", "B"])}, {"A": 0.1, "B": 0.2, "C": 0.05})
INTERVAL_L = [0.0, 0.0, 100.0, 100.0, 100.0, 150.0, 200.0, 0.0, 50.0, 250.0]
INTERVAL_R = [100.0, 100.0, 200.0, None, None, 300.0, 400.0, 50.0, 150.0, None]
PROBIT_S = [1.0, 2.0, 3.0, 4.0]
VONNIK_F = [900.0, 1400.0, 2100.0, 2600.0, 400.0, 700.0, 1100.0, 1500.0, 200.0, 330.0, 480.0]
VONNIK_FS = [85.0] * 4 + [105.0] * 4 + [125.0] * 3
QUILLET_LAW = dict(beta=2.0, eta=100.0, law="exponential", mean=5.0, sigma_log=0.5)
BASELINES = {
    "quorvel.core.brovine.analyze_brovine": lambda: dict(rows=[("pump", "seal", 7, 4, 3, 2e-5, 0.4, 0.5, 10.0),
                                                               ("pump", "bearing", 5, 3, 6)], loss_hr=100.0),
    "quorvel.core.importing.validate_columns": lambda: dict(headers=["t", "n", "name"],
                                                            columns=[["10.5", "20"], ["1", "2"], ["a", "b"]],
                                                            roles=["time", "count", "text"]),
    "quorvel.core.ruskett.analyze_ruskett": lambda: dict(gates=FAULT_TREE[0], events=FAULT_TREE[1], top="T"),
    "quorvel.core.ruskett.single_fix": lambda: dict(res=_ruskett()),
    "quorvel.estimate.wendral.fit_wendral": lambda: dict(starts=[0.0] * 8, stops=[41.0, 55.5, 63.0, 70.2, 77.9, 84.1,
                                                                                90.0, 96.4],
                                                         flags=[0, 1, 0, 0, 1, 0, 0, 1],
                                                         x_rows=[320.0, 350.0, 380.0, 410.0, 320.0, 350.0, 380.0, 410.0]),
    "quorvel.estimate.zandrik.interval_id_plot_points": lambda: dict(id_rows=_interval_rows(),
                                                                     turnbull_rows=_turnbull_rows()),
    "quorvel.core.crendal.optimize_spares": lambda: dict(model=_law(), m=4, horizon=2000.0, mode="target",
                                                         target=0.9),
    "quorvel.core.gavrosk.optimize_redundancy": lambda: dict(root=_diagram(), mission=1000.0, mode="target",
                                                             target=0.9),
    "quorvel.core.jovanti.compute_jovanti": lambda: dict(inp=__import__("quorvel.core.jovanti", fromlist=["x"])
                                                         .JovantiInput(label="x", model=_law(), m=2, horizon=2000.0,
                                                                       c_rep=10.0)),
    "quorvel.core.oxbrin.simulate_ram": lambda: dict(root=_diagram(), mission=1000.0, n_reps=200, seed=3,
                                                     id_of=lambda n: "abc".index(n.name)),
    "quorvel.core.oxbrin.simulate_ram_fast": lambda: dict(root=_diagram(), mission=1000.0, n_reps=200, seed=3,
                                                          id_of=lambda n: "abc".index(n.name)),
    "quorvel.core.prumel.nonconst_model": lambda: dict(a=1e-4, b=-0.5, c=100.0),
    "quorvel.core.prumel.reduce_graph": lambda: dict(nodes=dict(zip("abc", _blocks())),
                                                     edges=[("s", "a"), ("a", "b"), ("a", "c"), ("b", "e"),
                                                            ("c", "e")], start="s", end="e"),
    "quorvel.core.quillet.cycle_masses": lambda: dict(QUILLET_LAW, law="lognormal", h=1.0, n=200),
    "quorvel.core.quillet.next_life": lambda: dict(beta=2.0, eta=100.0, v=[0.0, 1.0], u=[0.2, 0.5]),
    "quorvel.core.quillet.renewal_solve": lambda: dict(g=[0.5, 0.5], h=1.0),
    "quorvel.core.quillet.renewal_transient": lambda: dict(QUILLET_LAW, mission=200.0, grid_t=[0.0, 100.0, 200.0],
                                                           cells0=200, cells_max=800),
    "quorvel.core.quillet.repair_cdf": lambda: dict(law="lognormal", mean=5.0, sigma_log=0.5, t=[0.2, 5.0]),
    "quorvel.core.quillet.repair_draw": lambda: dict(law="lognormal", mean=5.0, sigma_log=0.5, u=[0.2, 0.5]),
    "quorvel.core.quillet.solve_wearout_full": lambda: dict(beta=2.2, eta=5020.0, mttr=24.0, mission=8760.0,
                                                            n_hist=1000),
    "quorvel.core.quillet.stage_chain": lambda: dict(k=3, mttf=100.0, mu=0.2, mission=50.0, hours_yr=8760.0,
                                                     grid_t=[0.0, 10.0, 50.0]),
    "quorvel.core.quillet.virtual_age_run": lambda: dict(QUILLET_LAW, q=0.5, clock="operating", mission=200.0,
                                                         n_hist=1000, grid_t=[0.0, 100.0, 200.0]),
    "quorvel.core.quillet.weibull_hazard": lambda: dict(beta=2.0, eta=100.0, t=5.0),
    "quorvel.estimate.kavrel.beta_band": lambda: dict(quantity="reliability", target=0.9, target_time=100.0,
                                                      percent=10.0, conf=0.9, c_allowed=0, beta=1.5,
                                                      multiple=1.0),
    "quorvel.estimate.kavrel.demonstration_plan": lambda: dict(quantity="reliability", target=0.9,
                                                               target_time=100.0, beta=1.5),
    "quorvel.estimate.kavrel.failure_timeline": lambda: dict(plan=_demo_plan()),
    "quorvel.estimate.kavrel.oc_risks": lambda: dict(plan=_demo_plan()),
    "quorvel.estimate.kavrel.priced_trade": lambda: dict(plan=_demo_plan(), c_unit=10.0, c_hour=0.5),
    "quorvel.estimate.kavrel.prior_credit": lambda: dict(r0=0.9, conf=0.9, prior_s=5.0, prior_f=1.0),
    "quorvel.estimate.kavrel.sprt_binomial": lambda: dict(r_good=0.95, r_floor=0.85),
    "quorvel.estimate.kavrel.survival_at_multiple": lambda: dict(dist="weibull", r_mission=0.9, mult=2.0,
                                                                 shape=1.5, t_mission=100.0),
    "quorvel.estimate.kavrel.time_for_units": lambda: dict(quantity="reliability", target=0.9, target_time=100.0,
                                                           beta=1.5, n_avail=10),
    "quorvel.estimate.kavrel.varfactor": lambda: dict(kind="sev", z_q=-2.0, z_c=1.2),
    "quorvel.estimate.probit.factor_percentile": lambda: dict(res=_probit_factor(), g_i=0, p=0.5),
    "quorvel.estimate.probit.fit_probit_factor": lambda: dict(stress=PROBIT_S * 2, trials=[20] * 8,
                                                              events=[2, 6, 12, 17, 3, 8, 14, 18],
                                                              groups=["a"] * 4 + ["b"] * 4),
    "quorvel.estimate.probit.relative_potency": lambda: dict(res=_probit_factor()),
    "quorvel.estimate.tessar.bayes_q": lambda: dict(units=_units()),
    "quorvel.estimate.tessar.event_scores": lambda: dict(gaps=[120.0, 220.0, 170.0], beta=1.5, eta=300.0, q=0.5),
    "quorvel.estimate.tessar.fit_check": lambda: dict(
        fit=__import__("quorvel.estimate.tessar", fromlist=["x"]).fit_tessar(_units()), n_hist=100),
    "quorvel.estimate.tessar.fit_tessar": lambda: dict(units=_units()),
    "quorvel.estimate.tessar.fit_tessar_covariate": lambda: dict(units=_units(), x={"u1": 1.0, "u2": 2.0, "u3": 3.0},
                                                                 name="load"),
    "quorvel.estimate.tessar.fit_tessar_fixed_q": lambda: dict(units=_units(), q=0.5),
    "quorvel.estimate.tessar.forward_card": lambda: dict(beta=1.5, eta=300.0, q=0.5, horizon=1000.0, n_hist=100),
    "quorvel.estimate.tessar.from_gaps": lambda: dict(units_gaps={"u1": ([120.0, 220.0], 500.0)}),
    "quorvel.estimate.vonnik.acceleration_factor": lambda: dict(model="arrhenius", b=5000.0, s_use=313.15,
                                                                s_test=398.15),
    "quorvel.estimate.vonnik.common_shape_test": lambda: dict(res=_vonnik_fit(), failures=VONNIK_F,
                                                              fail_stress=VONNIK_FS),
    "quorvel.estimate.vonnik.design_compare": lambda: dict(res=_vonnik_fit(), n_units=12, tau=2000.0),
    "quorvel.estimate.vonnik.fit_vonnik": lambda: dict(failures=VONNIK_F, fail_stress=VONNIK_FS, use_stress=40.0,
                                                       mission=1000.0),
    "quorvel.estimate.vonnik.honesty_metrics": lambda: dict(res=_vonnik_fit()),
    "quorvel.estimate.vonnik.plan_vonnik_design": lambda: dict(model="arrhenius", dist="weibull", a=-5.0, b=4800.0,
                                                               shape=1.5, s_lo=85.0, s_hi=125.0, use_stress=40.0,
                                                               n_units=12, tau=2000.0),
    "quorvel.estimate.vonnik.planning_values_from_points": lambda: dict(model="power", s1=10.0, eta1=1000.0,
                                                                        s2=20.0, eta2=250.0),
    "quorvel.estimate.vonnik.vonnik_trust": lambda: dict(res=_vonnik_fit(), failures=VONNIK_F,
                                                         fail_stress=VONNIK_FS, m=3),
    "quorvel.estimate.warranty.analyze_warranty": lambda: dict(shipments=[100, 80], returns_matrix=[[2, 3], [4]]),
    "quorvel.estimate.warranty.warranty_length": lambda: dict(
        res=__import__("quorvel.estimate.warranty", fromlist=["x"]).analyze_warranty([100, 80], [[2, 3], [4]]),
        target=0.1, cost_claim=50.0),
    "quorvel.estimate.warranty.build_cohorts": lambda: dict(shipments=[100, 80], returns_matrix=[[2, 3], [4]]),
    "quorvel.estimate.warranty.preprocess_warranty": lambda: dict(shipments=[100, 80], returns_matrix=[[2, 3], [4]]),
    "quorvel.estimate.zandrik.id_plot_points": lambda: dict(id_rows=_id_rows(), failures=TIMES40, censored=None),
}


def _block(model):
    try:
        from quorvel.core import prumel

        return prumel.Block("A", model)
    except Exception:  # a module that is not built: no block
        return None


def _fresh(v):
    """A copy of a baseline list or dict, which a call may change."""
    return copy.deepcopy(v) if isinstance(v, (list, dict)) else v


def _resolve(v, model):
    if isinstance(v, str) and v == "<model>":
        return model
    if isinstance(v, str) and v == "<block>":
        return _block(model)
    if isinstance(v, list) and v == ["<block>"]:
        return [_block(model)]
    return _fresh(v)


def _params(fn):
    """[(name, has_default, kind)] of fn's parameters, kind being "pos"
    (positional only), "kw" (keyword only) or "any"; None if unknown."""
    try:
        sig = inspect.signature(fn)
    except (TypeError, ValueError):
        sig = None
    if sig is not None:
        ps = list(sig.parameters.values())
        if not any(p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD) for p in ps):
            out = []
            for i, p in enumerate(ps):
                if i == 0 and p.name == "self":
                    continue
                kind = {p.POSITIONAL_ONLY: "pos", p.KEYWORD_ONLY: "kw"}.get(p.kind, "any")
                out.append((p.name, p.default is not p.empty, kind))
            return out
    return _params_from_text(fn)


def _params_from_text(fn):
    """The same from nanobind's own signature text."""
    sigs = getattr(fn, "__nb_signature__", None)
    if not sigs:
        return None
    text = sigs[0][0]
    inside = text[text.index("(") + 1: text.rindex(") ->") if ") ->" in text else text.rindex(")")]
    parts, depth, cur = [], 0, ""
    for ch in inside:
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur.strip())
    params, kind = [], "any"
    for p in parts:
        if p == "*":
            kind = "kw"
        elif p == "/":
            params = [(n, d, "pos") for n, d, _k in params]
        elif not p.startswith("*") and p != "self":
            params.append((p.split(":")[0].split("=")[0].strip(), "=" in p, kind))
    return params


def _call(fn, params, args, pre=()):
    """fn(*pre, ...) with args by name (positional-only ones by position)."""
    pos, kw = list(pre), {}
    for name, _d, kind in params:
        if kind == "pos":
            if name not in args:
                break
            pos.append(_fresh(args[name]))
        elif name in args:
            kw[name] = _fresh(args[name])
    return fn(*pos, **kw)


FAILED = object()  # no baseline call worked


def _baseline(fn, params, model, pre=(), records=()):
    """Arguments for which fn works (the required ones, and optional ones with
    a known name if that is not enough), else the first tried. records are
    results of the module's other functions, tried first for a name not known."""
    args, result = _baseline_of(fn, [p for p in params if not p[1]], model, pre, records)
    if result is FAILED:
        more = [p for p in params if not p[1] or p[0] in BY_NAME]
        args2, result = _baseline_of(fn, more, model, pre, records)
        if result is not FAILED:
            args = args2
    return args, result


def _baseline_of(fn, req, model, pre, records):
    choices = []
    for name, _d, _k in req:
        known = BY_NAME.get(name, [])
        c = (known or list(records)) + [g for g in GENERIC if g not in known]
        choices.append([_resolve(x, model) for x in c])
    first = None
    for combo in itertools.islice(itertools.product(*choices), 64):
        args = dict(zip([p[0] for p in req], combo))
        if first is None:
            first = args
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                result = _call(fn, req, args, pre)
        except BaseException:
            continue
        return args, result
    return (first or {}), FAILED


def _is_record(x):
    return dataclasses.is_dataclass(x) and not isinstance(x, type)


# Calls that start a child interpreter each time (symbolic certification):
# about a second apiece, so they take every sixth hostile value, not all.
CHILD_PROCESS_CALLS = ("hazard.HazardObject.expression", "hazard._box_symbolic", "hazard.expression_tag")


def _arg_cases(label, fn, params, base, pre=()):
    """fn called with each parameter in turn made hostile; a record argument
    (a model, a fit) also with each of its fields made hostile."""
    out = []
    table = HOSTILE[::6] if label.endswith(CHILD_PROCESS_CALLS) else HOSTILE
    for pname, _d, _k in params:
        for hlabel, make in table:
            def thunk(pname=pname, make=make):
                args = dict(base)
                args[pname] = make()
                return _call(fn, params, args, pre)
            out.append((f"{label}({pname}={hlabel})", thunk))
        if pname in base and _is_record(base[pname]):
            for field in dataclasses.fields(base[pname]):
                for hlabel, make in HOSTILE:
                    def on_field(pname=pname, field=field.name, make=make):
                        args = dict(base)
                        args[pname] = copy.copy(args[pname])
                        object.__setattr__(args[pname], field, make())
                        return _call(fn, params, args, pre)
                    out.append((f"{label}({pname}=<record with {field.name}={hlabel}>)", on_field))
    return out


def _use_all(obj, methods, props, label=None):
    """Calls every method and reads every property of obj; an ordinary error
    from one does not stop the others, any other is raised (judged as calls
    labelled label)."""
    for _name, meth, params, base in methods:
        try:
            _call(meth, params, base, (obj,))
        except BaseException as e:
            if judge(e, label) is not None:
                raise
    for name in props:
        try:
            getattr(obj, name)
        except BaseException as e:
            if judge(e, label) is not None:
                raise


def working_calls(modname):
    """The module's public functions with a working call of each: (model,
    functions as (name, fn), classes as (name, cls), {name: (params, args,
    result)}, the records those calls returned)."""
    mod = importlib.import_module(modname)
    model = _model()
    names = sorted(n for n in vars(mod) if not n.startswith("__"))
    funcs, classes = [], []
    for n in names:
        obj = getattr(mod, n)
        if isinstance(obj, type) and obj.__module__ == modname:
            classes.append((n, obj))
        elif callable(obj) and hasattr(obj, "__nb_signature__"):
            funcs.append((n, obj))
    # Static functions of the module's classes are walked as functions.
    for cn, cls in classes:
        for a in sorted(vars(cls)):
            raw = vars(cls)[a]
            if a.startswith("_") or type(raw).__name__ == "nb_method":
                continue
            if isinstance(raw, (staticmethod, classmethod)) or hasattr(raw, "__nb_signature__"):
                if hasattr(getattr(cls, a), "__nb_signature__"):
                    funcs.append((f"{cn}.{a}", getattr(cls, a)))

    found = {}
    for n, fn in funcs:
        params = _params(fn)
        if params is None:
            continue
        given = BASELINES.get(f"{modname}.{n}")
        if given is not None:
            args = given()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                found[n] = (params, args, _call(fn, params, args))  # must work
        else:
            found[n] = (params,) + _baseline(fn, params, model)
    # A function that takes another's result (a fit record, say) is tried
    # again with the records the others returned.
    records = []
    for _p, _base, res in found.values():
        for item in [res] + (list(res) if isinstance(res, (tuple, list)) else []):
            if (_is_record(item) or type(item) in [c for _n, c in classes]) and len(records) < 8:
                records.append(item)
    for n, fn in funcs:
        if n in found and found[n][2] is FAILED and records:
            params = found[n][0]
            again = _baseline(fn, params, model, records=records)
            if again[1] is not FAILED:
                found[n] = (params,) + again
    return model, funcs, classes, found, records


def cases(modname):
    """The module's hostile calls, in a fixed order: (label, thunk)."""
    model, funcs, classes, baselines, records = working_calls(modname)

    out = []
    for n, fn in funcs:
        if n in baselines:
            params, base, _res = baselines[n]
            out += _arg_cases(f"{modname}.{n}", fn, params, base)

    for cn, cls in classes:
        label = f"{modname}.{cn}"
        inst = next((r for r in records if type(r) is cls), None)
        fresh = (lambda inst=inst: copy.copy(inst)) if inst is not None else None
        # A class with a compiled constructor: the constructor itself.
        init = vars(cls).get("__init__")
        if not dataclasses.is_dataclass(cls) and hasattr(init, "__nb_signature__"):
            iparams = _params(init) or []
            ibase, made = _baseline(cls, iparams, model, records=records)
            out += _arg_cases(label, cls, iparams, ibase)
            if made is not FAILED:
                fresh = lambda cls=cls, iparams=iparams, ibase=ibase: _call(cls, iparams, ibase)
                inst = inst if inst is not None else made
        methods, props = [], []
        for a in sorted(vars(cls)):
            raw = vars(cls)[a]
            if a.startswith("_"):
                continue
            if isinstance(raw, property):
                props.append(a)
            elif type(raw).__name__ == "nb_method":
                meth = getattr(cls, a)
                params = _params(meth)
                if params is None:
                    continue
                if inst is not None:
                    base, _ = _baseline(meth, params, model, pre=(inst,), records=records)
                else:
                    base, _ = _baseline(lambda *a, **k: None, params, model)
                methods.append((a, meth, params, base))
        for a, meth, params, base in methods:
            for hlabel, make in HOSTILE:
                def on_self(meth=meth, params=params, base=base, make=make):
                    return _call(meth, params, base, (make(),))
                out.append((f"{label}.{a}(self={hlabel})", on_self))
            if inst is not None:
                out += _arg_cases(f"{label}.{a}", meth, params, base, (inst,))
        if inst is None or not (methods or props):
            continue
        # The instance with one field (or settable property) made hostile,
        # then every method called and every property read.
        fields = [f.name for f in dataclasses.fields(cls)] if dataclasses.is_dataclass(cls) else []
        settable = [a for a in props if vars(cls)[a].fset is not None]
        for field in fields + settable:
            for hlabel, make in HOSTILE:
                case = f"{label} with {field}={hlabel}, then each method"

                def on_field(field=field, make=make, fresh=fresh, methods=methods, props=props,
                             direct=field in fields, case=case):
                    obj = fresh()
                    if direct:
                        object.__setattr__(obj, field, make())
                    else:
                        setattr(obj, field, make())
                    _use_all(obj, methods, props, case)
                out.append((case, on_field))
    return out


def _allowed():
    kinds = [ValueError, TypeError, KeyError, OverflowError, ZeroDivisionError, IndexError, AttributeError,
             RuntimeError, MemoryError, ArithmeticError, LookupError, Boom,
             # the file readers of the data-exchange modules report a missing or
             # unreadable file as the operating system does
             OSError]
    try:
        kinds.append(np.linalg.LinAlgError)
    except AttributeError:
        pass
    return tuple(kinds)


# Texts of Python, numpy and scipy that mean a caller's value reached a
# library call unchecked: the caller should have met a TypeError naming the
# parameter or a refusal with a catalogue key instead.
LIBRARY_TEXT = (
    "math domain error", "math range error", "division by zero", "modulo by zero",
    "truth value of an array", "truth value of an empty array", "index -1 is out of bounds",
    "zero-size array to reduction operation", "not supported between instances of", "slice indices must be",
    "Singular matrix", "f(a) and f(b) must have different signs", "only 0-dimensional arrays can be converted",
    "only length-1 arrays can be converted", "setting an array element with a sequence",
    "could not be broadcast together", "Inconsistent object during array creation",
    "cannot convert float NaN to integer", "cannot convert float infinity to integer",
    "cannot convert NaN to integer ratio", "cannot convert Infinity to integer ratio",
    # conversions and unpacking in Python itself
    "int too large to convert to float", "cannot unpack non-iterable", "values to unpack",
    "float() argument must be", "int() argument must be", "could not convert string to float",
    "invalid literal for int()", "len() of unsized object", "iteration over a 0-d array",
    "cannot be interpreted as an integer", "only integer scalar arrays can be converted", "an integer is required",
    "must be real number, not", "dictionary update sequence element", "a bytes-like object is required",
    "iterable argument is empty", "unsupported format string passed to", "Numerical result out of range",
    "does not support indexing", "cannot pickle", "list index out of range", "tuple index out of range",
    # numpy and scipy
    "SVD did not converge", "did not converge in Linear Least Squares", "Eigenvalues did not converge",
    "Matrix is not positive definite", "SeedSequence expects", "SeedSequence does not accept",
    "expected non-negative integer", "unrecognized seed string",
    "Failed to converge after", "must be strictly increasing sequence", "are not properly sorted",
    "the resolved dtypes are not compatible", "ufunc '", "Casting complex values to real",
    "object arrays are not supported", "Cannot cast array data",
    # the binding layer's last-resort text, which names no argument
    "a value of an unexpected type was passed",
)
# The same, where the text carries the offending type or value.
LIBRARY_PATTERNS = tuple(re.compile(p) for p in (
    r"^'[^']+' object is not (iterable|callable|subscriptable)$",
    r"^'[^']+' object (has no attribute|does not support item)",
    r"^object of type '[^']+' has no len\(\)$",
    r"^argument of type '[^']+' is not iterable$",
    r"^(sigma|a|b|lam|p|n|scale|shape|mean) (<|<=|>|>=) 0$",   # numpy's distribution gates
))

# Errors that a call's documentation names, which stay as they are:
# (pattern of the call's label, error class, pattern of its text).
NAMED_ERRORS = [
    # The gate helpers raise the catalogue's own KeyError for a key that is
    # not one of their gates.
    (r"oxbrin\.refuse(_each)?\(key=", KeyError, r""),
    # Typed block values fewer than the family reads fail with an out-of-range
    # error, in the engine's words.
    (r"prumel\.durnop_from_manual\(values=", IndexError, r"^values holds "),
    # A piecewise segment shorter than its kind reads fails with an
    # out-of-range error, in the engine's words.
    (r"hazard\.HazardObject\.piecewise\(segments=", IndexError, r"^Segment \d+ has"),
]


def _bare_key_error(exc, text):
    """A KeyError whose text is only the missing key (not a sentence of the
    engine's naming it): a caller's mapping or name looked up unchecked."""
    if not isinstance(exc, KeyError):
        return False
    sentence = bool(exc.args) and isinstance(exc.args[0], str) and " " in exc.args[0].strip()
    return not sentence


def _library_text(text):
    return any(s in text for s in LIBRARY_TEXT) or any(p.search(text) for p in LIBRARY_PATTERNS)


def _callable_of(label):
    """The dotted name of the callable a walk's label names."""
    return re.split(r"\(| with ", label, maxsplit=1)[0]


def _public(label):
    """Whether the label names a public callable (no part of its dotted name
    private) called with a caller's argument, not with a foreign self."""
    return not any(part.startswith("_") for part in _callable_of(label).split(".")) and "(self=" not in label


def _named(exc, label, text):
    return any(re.search(lp, label) and isinstance(exc, cls) and re.search(tp, text)
               for lp, cls, tp in NAMED_ERRORS)


def judge(exc, label=None):
    """None when exc is an ordinary Python error, else what is wrong with it.
    With the label of a call of a public callable, an AttributeError,
    IndexError or bare KeyError (a caller's value used as what it is not), a
    decimal error and a library's bare text (LIBRARY_TEXT, LIBRARY_PATTERNS)
    are wrong too, unless the
    call's documentation names that error (NAMED_ERRORS). Private
    helpers, which only the package's own modules call with checked values,
    are held to the first rules only."""
    if exc is None:
        return None
    if isinstance(exc, np.exceptions.ComplexWarning):
        # numpy's cast of a complex number to a real one, which the walk turns
        # into an error: wrong only where a caller's complex number reaches it
        return f"complex number cast to real: {exc}" if label is not None and _public(label) else None
    # the package's own error classes (documented by their modules) are ordinary
    own = type(exc).__module__.startswith("quorvel.")
    if isinstance(exc, (SystemError, RecursionError)) or not (isinstance(exc, _allowed()) or own):
        return f"{type(exc).__name__}: {exc}"
    try:
        text = str(exc)
    except Exception as e:  # an error whose text cannot be made
        return f"{type(exc).__name__} with unprintable text ({type(e).__name__})"
    if any(s in text for s in CXX_TEXT):
        return f"C++ text: {type(exc).__name__}: {text}"
    if label is None or not _public(label) or isinstance(exc, Boom) or _named(exc, label, text):
        return None
    if isinstance(exc, (AttributeError, IndexError, decimal.DecimalException)) or _bare_key_error(exc, text):
        return f"{type(exc).__module__}.{type(exc).__name__} from an argument: {text}"
    if _library_text(text):
        return f"library text: {type(exc).__name__}: {text}"
    return None


def extension_modules():
    """Dotted names of the package's public extension modules."""
    import quorvel

    out = []
    for info in pkgutil.walk_packages(quorvel.__path__, "quorvel."):
        if info.ispkg or any(part.startswith("_") for part in info.name.split(".")):
            continue
        spec = importlib.util.find_spec(info.name)
        if spec and spec.origin and spec.origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
            out.append(info.name)
    return out


def main():
    modname, start, fd = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

    def make_cases():
        # numpy's cast of a complex number to a real one only warns: the call
        # should have refused the complex number as it refuses other types.
        warnings.filterwarnings("error", category=np.exceptions.ComplexWarning)
        if modname == "quorvel.core.hazard":
            # Certification starts a child interpreter per call; short boxes keep
            # the walk to seconds (the answer is then NUMERIC, still a return).
            import quorvel.core.hazard as hazard

            hazard.SYM_BOX_SECONDS = 0.5
            hazard.SYM_BOX_START_SECONDS = 5.0
        return cases(modname)

    hostile_runner.serve(make_cases, start, fd, judge)


if __name__ == "__main__":
    main()
