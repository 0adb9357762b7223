"""Hostile values against the accelerated-life module from working calls.

The suite-wide walk (tests/test_hostile.py) finds its baseline calls from
generic argument values, and most calls of this module need a model name, a
use stress and stresses at two levels before they do any work, so there it
meets the refusals only. Here each entry point starts from a call that works
(records included, so every field of a fit is made hostile too) and the
walk's own table of hostile values and verdicts are applied, in a child
process so that a crash is seen as one.
"""
import os
import subprocess
import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parents[1]

SCRIPT = r"""
import sys, warnings
sys.path.insert(0, sys.argv[1])
import numpy as np
import hostile_runner
import hostile_walk as hw
import quorvel.estimate.vonnik as vk

warnings.simplefilter("ignore")
F = [900.0, 1400.0, 2100.0, 2600.0, 400.0, 700.0, 1100.0, 1500.0, 200.0, 330.0, 480.0]
FS = [85.0] * 4 + [105.0] * 4 + [125.0] * 3
C = [3000.0, 3000.0, 2000.0]
CS = [85.0, 85.0, 105.0]
fit = vk.fit_vonnik(F, FS, C, CS, use_stress=40.0, mission=1000.0)
normal = vk.fit_vonnik(F, FS, C, CS, dist="normal", model="power", use_stress=40.0, mission=1000.0)
base = {
    "_transform": dict(model="arrhenius", s_fit=[300.0, 400.0]),
    "_log_eta": dict(model="eyring", a=1.0, b=2.0, s_fit=[300.0, 400.0]),
    "_interval_ll": dict(dist="weibull", shape=1.5, lo=[0.0, 10.0], hi=[20.0, 30.0], le_i=[3.0, 3.0]),
    "_neg_loglik": dict(theta=[-5.0, 4800.0, 0.9], model="arrhenius", dist="weibull", t_f=F,
                        s_f=[s + 273.15 for s in FS], t_c=C, s_c=[s + 273.15 for s in CS],
                        t_il=[0.0, 100.0], t_ih=[50.0, 300.0], s_i=[358.15, 398.15]),
    "_hessian": dict(fun=lambda x: float(x[0] ** 2 + x[1] * x[0]), x=[1.0, 2.0], rel=1e-4),
    "fit_vonnik": dict(failures=F, fail_stress=FS, censored=C, cens_stress=CS, int_lo=[0.0, 100.0],
                       int_hi=[50.0, 300.0], int_stress=[85.0, 125.0], model="arrhenius", dist="weibull",
                       kelvin=True, use_stress=40.0, mission=1000.0, ci=0.95),
    "common_shape_test": dict(res=fit, failures=F, fail_stress=FS, censored=C, cens_stress=CS),
    "honesty_metrics": dict(res=fit),
    "_unit_info_and_time": dict(model="arrhenius", dist="weibull", a=fit.a, b=fit.b, shape=fit.shape,
                                stress_fit=358.15, tau=2000.0, rng=np.random.default_rng(5)),
    "taxis_design_pzero": dict(res=normal),
    "planning_values_from_points": dict(model="power", s1=10.0, eta1=1000.0, s2=20.0, eta2=250.0, kelvin=True),
    "plan_vonnik_design": dict(model="arrhenius", dist="weibull", a=fit.a, b=fit.b, shape=fit.shape, s_lo=85.0,
                               s_hi=125.0, use_stress=40.0, n_units=12, tau=2000.0, c_unit=1.0, c_hour=0.1,
                               kelvin=True, seed=5),
    "design_compare": dict(res=fit, n_units=12, tau=2000.0, c_unit=1.0, c_hour=0.1, seed=5),
    "vonnik_trust": dict(res=fit, failures=F, fail_stress=FS, censored=C, cens_stress=CS, m=4, seed=11),
    "acceleration_factor": dict(model="arrhenius", b=5000.0, s_use=313.15, s_test=398.15),
}
bad = []
for name, args in base.items():
    fn = getattr(vk, name)
    params = [(k, False, "any") for k in args]
    hw._call(fn, params, args)  # the baseline works
    bad += hostile_runner.bad_outcomes(hw._arg_cases(f"vonnik.{name}", fn, params, args))
print("\n".join(bad))
print("WALKED")
"""


def test_hostile_values_from_working_calls():
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", PYTHONFAULTHANDLER="1")
    run = subprocess.run([sys.executable, "-c", SCRIPT, str(TESTS)], capture_output=True, text=True, env=env,
                         timeout=900)
    assert run.returncode == 0, run.stderr[-3000:]
    lines = run.stdout.strip().splitlines()
    assert lines and lines[-1] == "WALKED", run.stdout[-3000:] + run.stderr[-3000:]
    assert lines[:-1] == [], "\n".join(lines[:-1])


# ---- representative calls: each class of fault the walk found, in the engine's words ----

import dataclasses  # noqa: E402
import math  # noqa: E402
import re  # noqa: E402

import numpy as np  # noqa: E402

import quorvel.estimate.vonnik as vk  # noqa: E402
from quorvel.text import tx  # noqa: E402

F = [900.0, 1400.0, 2100.0, 2600.0, 400.0, 700.0, 1100.0, 1500.0, 200.0, 330.0, 480.0]
FS = [85.0] * 4 + [105.0] * 4 + [125.0] * 3
FIT = vk.fit_vonnik(F, FS, use_stress=40.0, mission=1000.0)


def key(k, *fields):
    text = tx("estimate.vonnik." + k)
    return "^" + re.escape(text.format(*fields) if fields else text) + "$"


@pytest.mark.parametrize("call,error,text", [
    # list items read as float() reads them, each named by its index
    (lambda: vk.fit_vonnik([None] + F[1:], FS, use_stress=40.0, mission=1000.0), TypeError, r"^failures\[0\] "),
    (lambda: vk.fit_vonnik(["abc"] + F[1:], FS, use_stress=40.0, mission=1000.0), ValueError, r"^failures\[0\] "),
    (lambda: vk.fit_vonnik(F, FS, [(1.0, 2.0)], [85.0], use_stress=40.0, mission=1000.0), TypeError,
     r"^censored\[0\] "),
    (lambda: vk.common_shape_test(FIT, F, [1.0, [2.0]]), TypeError, r"^fail_stress\[1\] "),
    (lambda: vk.vonnik_trust(FIT, F, ["a"] * len(F), m=3), ValueError, r"^fail_stress\[0\] "),
    # the refit count is an integer
    (lambda: vk.vonnik_trust(FIT, F, FS, m=[]), TypeError, r"^m must be an integer"),
    (lambda: vk.vonnik_trust(FIT, F, FS, m=2.5), TypeError, r"^m must be an integer"),
    # records with a list emptied or replaced by a text
    (lambda: vk.design_compare(dataclasses.replace(FIT, levels=[]), 12, 2000.0), ValueError,
     key("record_has_no_levels")),
    (lambda: vk.taxis_design_pzero(dataclasses.replace(FIT, levels="")), TypeError, r"^levels must be a sequence"),
    (lambda: vk.honesty_metrics(dataclasses.replace(FIT, af_rows=[])), ValueError, key("no_acceleration_factors")),
    # rows whose stresses are no numbers (numpy's truth-value text before), or not finite
    (lambda: vk.honesty_metrics(dataclasses.replace(FIT, af_rows=np.ones((2, 2, 2)))), TypeError,
     r"^the stress of af_rows row 0 must be a real number"),
    (lambda: vk.honesty_metrics(dataclasses.replace(FIT, af_rows=[(85.0, 2.0), (math.nan, 3.0)])), ValueError,
     key("af_row_not_finite", 1)),
    (lambda: vk.honesty_metrics(dataclasses.replace(FIT, af_rows=[(85.0, math.inf), (105.0, 3.0)])), ValueError,
     key("af_row_not_finite", 0)),
    # simulated lives from a hand-edited record: the overflow keeps its type
    (lambda: vk.vonnik_trust(dataclasses.replace(FIT, a=1e308), F, FS, m=3), OverflowError,
     # the first unit's location a + b / S rounds to a itself
     key("simulated_life_beyond_the", 85.0, 1e308)),
    (lambda: vk.vonnik_trust(dataclasses.replace(FIT, shape=-1.0), F, FS, m=3), ValueError,
     key("trust_weibull_shape_negative", -1.0)),
])
def test_wrong_values_in_the_engines_words(call, error, text):
    with pytest.raises(error, match=text):
        call()
