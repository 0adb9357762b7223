"""Life laws typed by hand reach every routine that compiles a law: the block
diagram's evaluation (a block, a standby group, a truncated law, the
tornado's rebuilt laws), both simulations, the spares optimiser and the
life-cycle cost. They all judge a law's parameters alike: `params` must be a
mapping and every parameter of the kind a real number that is not a bool."""
import math
import re

import pytest

import quorvel.core.oxbrin as ox
import quorvel.core.prumel as p
from quorvel.core import crendal
from quorvel.core.jovanti import JovantiInput, compute_jovanti
from quorvel.core.prumel import Block, Series, Standby
from quorvel.estimate.durnop import Durnop
from quorvel.text import tx


def one_id(node):
    return 1


def two_ids(root):
    return lambda node: 1 if node is root else 2


CALLERS = {
    "evaluate": lambda law: p.evaluate(Block("x", law), 2.0),
    "t_at_reliability": lambda law: p.t_at_reliability(Series([Block("x", law)]), 0.5),
    "standby": lambda law: p.evaluate(Standby([Block("x", law), Block("y", law)]), 2.0),
    "tornado": lambda law: p.tornado(Block("x", law), 2.0, 100.0),
    "importance": lambda law: p.importance(Block("x", law), 2.0),
    "simulate_ram_fast": lambda law: ox.simulate_ram_fast(Block("x", law), 2.0, 100, id_of=one_id),
    "simulate_ram": lambda law: ox.simulate_ram(Block("x", law), 2.0, 100, id_of=one_id),
    "optimize_spares": lambda law: crendal.optimize_spares(law, 3, 1000.0, "target", target=0.9),
    "compute_jovanti": lambda law: compute_jovanti(JovantiInput(label="t", model=law, m=4, horizon=600.0)),
}
FAMILY = {"optimize_spares": "core.crendal.", "compute_jovanti": "core.jovanti."}


def family(caller):
    return FAMILY.get(caller, "estimate.durnop.")


@pytest.mark.parametrize("caller", CALLERS)
@pytest.mark.parametrize("kind,params,name,value", [
    ("weibull", {"beta": 2.0, "eta": True}, "eta", True),
    ("weibull", {"beta": False, "eta": 1000.0}, "beta", False),
    ("weibull", {"beta": 2.0, "eta": "1000"}, "eta", "1000"),
    ("exponential", {"lambda": True}, "lambda", True),
    ("exponential", {"lambda": None}, "lambda", None),
    ("gamma", {"k": 2.0, "theta": [10.0]}, "theta", [10.0]),
], ids=["bool-eta", "bool-beta", "text", "bool-rate", "none-rate", "list"])
def test_a_parameter_that_is_no_number_is_refused_alike_by_every_caller(caller, kind, params, name, value):
    # a bool once read as 1 in the diagram and the simulations (R = 0.0 at 2 h,
    # MTBF 0.886 h) while the spares and cost modules refused it
    law = Durnop(kind, params, 2.0)
    text = tx(family(caller) + "model_parameter_must_be_finite").format(kind, name, value)
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        CALLERS[caller](law)


@pytest.mark.parametrize("caller", CALLERS)
@pytest.mark.parametrize("params", [None, [("beta", 2.0), ("eta", 1000.0)], 5.0], ids=["none", "pairs", "float"])
def test_params_that_are_no_mapping_are_a_type_error_naming_them(caller, params):
    # "'NoneType' object is not iterable", "argument of type 'NoneType' is not
    # iterable" and a missing "beta" for a list of pairs before
    law = Durnop("weibull", params, 2.0)
    with pytest.raises(TypeError, match=r"^params must be a mapping of parameter names to numbers, not "):
        CALLERS[caller](law)


@pytest.mark.parametrize("kind", ["sev", "logistic"])
def test_a_truncated_law_checks_its_base_alike(kind):
    scale = "sigma" if kind == "sev" else "s"
    with pytest.raises(TypeError, match=r"^params must be a mapping"):
        Block("x", Durnop(kind, None, 1.0))
    text = tx("estimate.durnop.model_parameter_must_be_finite").format(kind, scale, True)
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        Block("x", Durnop(kind, {"mu": 100.0, scale: True}, 1.0))


@pytest.mark.parametrize("caller", ["evaluate", "standby", "tornado", "simulate_ram_fast", "optimize_spares"])
def test_numbers_of_every_numeric_type_still_pass(caller):
    import numpy as np

    law = Durnop("weibull", {"beta": np.float64(2.0), "eta": np.int64(1000), "extra": "ignored"}, 2.0)
    CALLERS[caller](law)
    exp = Durnop("exponential", {"lambda": 1 / 1000}, 1.0)
    r = p.evaluate(Standby([Block("x", exp), Block("y", exp)]), 500.0).r_mission
    assert r == pytest.approx(math.exp(-0.5) * 1.5, rel=1e-14)


@pytest.mark.parametrize("rate", [math.inf, -1e-3, 0.0, math.nan])
def test_a_standby_groups_closed_form_refuses_a_rate_its_law_refuses(rate):
    # the closed form never asks the laws: an infinite rate gave NaN, a
    # negative one a reliability from e^(+|rate| t), a zero one 1.0
    law = Durnop("exponential", {"lambda": rate}, 1.0)
    text = tx("estimate.durnop.model_parameter_must_be_positive").format("exponential", "lambda", rate)
    group = Standby([Block("x", law), Block("y", law)])
    for call in (lambda: group.reliability(100.0), lambda: p._inverse_life(group, 0.5),
                 lambda: p.evaluate(group, 100.0)):
        with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
            call()


@pytest.mark.parametrize("kind,params,name,value", [
    ("weibull", {"beta": 2.0, "eta": -1.0}, "eta", -1.0),
    ("exponential", {"lambda": -2e-3}, "lambda", -2e-3),
    ("gamma", {"k": 2.0, "theta": 0.0}, "theta", 0.0),
])
def test_the_tornado_names_the_value_the_caller_gave(kind, params, name, value):
    # it named the value of its own scaled copy (eta -1.1 for -1.0)
    text = tx("estimate.durnop.model_parameter_must_be_positive").format(kind, name, value)
    for call in (p.evaluate, lambda root, t: p.tornado(root, t, 100.0)):
        with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
            call(Block("x", Durnop(kind, params, 2.0)), 2.0)


@pytest.mark.parametrize("method", ["reliability", "pdf", "hazard", "cdf"])
def test_the_laws_own_evaluations_read_no_bool_as_a_number(method):
    # Durnop's own evaluations read True as 1.0 (R 0.368 at 1 h for eta True)
    # while every routine compiling the law refused it
    law = Durnop("weibull", {"beta": 2.0, "eta": True}, 2.0)
    with pytest.raises(TypeError, match=r"^parameter 'eta' must be a real number$"):
        getattr(law, method)(1.0)
