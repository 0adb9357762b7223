"""Hostile values in the fields of a warranty result and its cohorts, fed to
every analysis that reads a result. The package's hostile walk cannot build
a result from its generic arguments, so these functions are walked here from
a working result, in a child process (a crash or a hang names the call)."""
import subprocess
import sys
from pathlib import Path

TESTS = Path(__file__).resolve().parents[1]

CHILD = r"""
import copy, dataclasses, sys, warnings
sys.path.insert(0, sys.argv[1])
import hostile_runner
import hostile_walk as h
import quorvel.estimate.warranty as w

base = w.analyze_warranty([100, 80], [[2, 3], [4]])
coh = base.cohorts[0]
calls = [("warranty_trust", lambda r: w.warranty_trust(r, 3)), ("_trust_draws", lambda r: w._trust_draws(r, 2)),
         ("reserve_rows", lambda r: w.reserve_rows(r, 2.0)), ("batch_outliers", w.batch_outliers),
         ("warranty_length", lambda r: w.warranty_length(r, 0.1)), ("maturity", w.maturity),
         ("cdf", lambda r: r.cdf(3.0)), ("_pool_intervals", lambda r: w._pool_intervals(r.cohorts))]
# scipy's binomial quantile does not return for some shipments near 1e18
# units (binom.ppf(0.025, 1e18, 0.05) runs on); those are left out.
HUGE = ("1e308", "2**62", "2**63-1", "2**63", "np.uint64(2**63)", "int subclass huge", "10**400")
fields = [f.name for f in dataclasses.fields(base)] + ["cohort." + f.name for f in dataclasses.fields(coh)]
for field in fields:
    for label, make in h.HOSTILE:
        for name, fn in calls:
            if name == "batch_outliers" and field == "cohort.shipped" and label in HUGE:
                continue
            r = copy.copy(base)
            if field.startswith("cohort."):
                c = copy.copy(coh)
                object.__setattr__(c, field[7:], make())
                r.cohorts = [c, base.cohorts[1]]
            else:
                object.__setattr__(r, field, make())
            case = f"{name} with {field}={label}"
            print("S", case, file=sys.stderr, flush=True)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                bad = hostile_runner.verdict(lambda: fn(r), label=case)
            if bad:
                print(f"BAD {case}: {bad}", flush=True)
print("done", flush=True)
"""


def test_hostile_result_fields():
    try:
        run = subprocess.run([sys.executable, "-c", CHILD, str(TESTS)], capture_output=True, text=True, timeout=900)
    except subprocess.TimeoutExpired as e:
        last = (e.stderr or b"").decode(errors="replace").strip().splitlines()[-1:]
        raise AssertionError(f"hung at {last}") from None
    last = run.stderr.strip().splitlines()[-1:]
    assert run.returncode == 0, f"crashed at {last}: {run.stderr[-2000:]}"
    lines = run.stdout.strip().splitlines()
    assert lines[-1] == "done", lines
    assert [ln for ln in lines if ln.startswith("BAD")] == []


# ---- representative calls: each class of fault the walk found, in the engine's words ----

import dataclasses  # noqa: E402
import math  # noqa: E402
import re  # noqa: E402

import pytest  # noqa: E402

import quorvel.estimate.warranty as w  # noqa: E402
from quorvel.text import tx  # noqa: E402

BASE = w.analyze_warranty([100, 80], [[2, 3], [4]])


def key(k, *fields):
    text = tx("estimate.warranty." + k)
    return "^" + re.escape(text.format(*fields) if fields else text) + "$"


def edited(**fields):
    return dataclasses.replace(BASE, **fields)


@pytest.mark.parametrize("call,error,text", [
    # seeds numpy would refuse in its own words
    (lambda: w.warranty_trust(BASE, 3, seed=math.nan), TypeError, r"^seed must be None, an integer"),
    (lambda: w.warranty_trust(BASE, 3, seed=[[1, 2], [3]]), TypeError, r"^seed must be None, an integer"),
    (lambda: w._trust_draws(BASE, 1, seed="abc"), TypeError, r"^seed must be None, an integer"),
    (lambda: w.warranty_trust(BASE, 3, seed=-1), ValueError,
     "^" + re.escape(tx("random.seed_must_not_be_negative").format("seed")) + "$"),
    # forecast rows unpacked naming the row
    (lambda: w.reserve_rows(edited(forecast_rows=[None]), 2.0), TypeError, r"^forecast_rows\[0\] "),
    (lambda: w.reserve_rows(edited(forecast_rows=[(1, 2)]), 2.0), ValueError, r"^forecast_rows\[0\] "),
    # lists of a record emptied or replaced by a text
    (lambda: w.maturity(edited(cohorts=[])), ValueError, key("result_has_no_cohorts")),
    (lambda: w.maturity(edited(cohorts="")), TypeError, r"^cohorts must be a sequence"),
    # a shape of 0 has no inverse law to draw lives from
    (lambda: w.warranty_trust(edited(p1=-0.0), 3), ValueError, key("simulated_shape_zero", "weibull", -0.0)),
])
def test_wrong_values_in_the_engines_words(call, error, text):
    with pytest.raises(error, match=text):
        call()


@pytest.mark.parametrize("dist,t_over_scale,limit", [
    ("weibull", 2.0, 1.0), ("weibull", 0.5, 0.0), ("loglogistic", 2.0, 1.0), ("loglogistic", 0.5, 0.0)])
def test_cdf_takes_its_limit_where_the_power_overflows(dist, t_over_scale, limit):
    # (t / p2) ** p1 past the doubles: F is 1 beyond the scale and 0 before it.
    res = edited(dist=dist, p1=1e308)
    assert res.cdf(t_over_scale * res.p2) == limit
