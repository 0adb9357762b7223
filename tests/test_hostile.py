"""Every public callable of every extension module, called with hostile values.

The walk itself lives in hostile_walk.py and runs in child processes (one per
module, all at once), so that a crash or a hang is reported as a failure naming
the call, and the walk goes on from the next call in a fresh process. Each call
must return or raise an ordinary Python error: never crash, hang, raise
SystemError or show the text of a C++ exception.
"""

from __future__ import annotations

import concurrent.futures
import decimal
import os
import re
import sys
from pathlib import Path

import numpy as np
import pytest

WALKER = Path(__file__).with_name("hostile_walk.py")
sys.path.insert(0, str(WALKER.parent))
import hostile_runner  # noqa: E402
import hostile_walk  # noqa: E402

# Faults that are known and being mended elsewhere: (label pattern, fault).
# A failure whose call label matches one of these is expected (the module's
# test is marked xfail, naming the faults); remove an entry once its fault is
# mended.
KNOWN: list[tuple[str, str]] = []


def _known(label):
    return [fault for pattern, fault in KNOWN if re.search(pattern, label)]


# The modules whose walks take minutes (certification starts a child
# interpreter per call; the fleet check and the wear-out page simulate) are
# walked by several processes at once, each taking every n-th case, so that
# the walk's length is not that of its slowest module.
SHARDS = {"quorvel.core.hazard": 4, "quorvel.estimate.tessar": 4, "quorvel.core.quillet": 2}


def _run(job):
    """Walks one module's shard: ({label: problem} for every call that went wrong, number of cases)."""
    module, k, n = job
    return hostile_runner.run(WALKER, [module], name=module, shard=(k, n))


@pytest.fixture(scope="module")
def walk():
    mods = hostile_walk.extension_modules()
    # the sharded modules first, so that their processes start at once
    jobs = sorted(((m, k, SHARDS.get(m, 1)) for m in mods for k in range(SHARDS.get(m, 1))), key=lambda j: -j[2])
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.process_cpu_count() or 1)) as pool:
        done = list(pool.map(_run, jobs))
    out = {m: ({}, 0) for m in mods}
    for (m, _k, _n), (problems, total) in zip(jobs, done):
        out[m][0].update(problems)
        out[m] = (out[m][0], max(out[m][1], total or 0))
    return out


def test_every_extension_module_is_walked(walk):
    assert {"quorvel.estimate.durnop", "quorvel.estimate.hestrel", "quorvel.core.sorvane"} <= set(walk)
    for module, (_problems, total) in walk.items():
        assert total, f"{module}: the walk found no call to make"


@pytest.mark.parametrize("module", hostile_walk.extension_modules())
def test_hostile_arguments(walk, module):
    problems, _total = walk[module]
    unknown = {k: v for k, v in problems.items() if not _known(k)}
    assert not unknown, "\n".join(f"{k}: {v}" for k, v in sorted(unknown.items()))
    if problems:
        faults = sorted({f for k in problems for f in _known(k)})
        pytest.xfail(f"{len(problems)} known faults: " + "; ".join(faults))


# ---- the walk's verdict ----

class _Own(Exception):
    """Stands for an error class of the package's own (its module is set below)."""


_Own.__module__ = "quorvel.estimate.tessar"


@pytest.mark.parametrize("exc, label, wrong", [
    # a caller's value used as what it is not, in a public callable
    (AttributeError("'float' object has no attribute 'kind'"), "quorvel.core.crendal.optimize_spares(model=nan)", True),
    (IndexError("index -1 is out of bounds for axis 0 with size 0"), "quorvel.core.quillet.virtual_age_run(grid_t=[])",
     True),
    (decimal.InvalidOperation(), "quorvel.estimate.probit.fit_probit(ci=Decimal('NaN'))", True),
    # bare library texts
    (ValueError("math domain error"), "quorvel.estimate.tessar.event_scores(beta=5e-324)", True),
    (ZeroDivisionError("float division by zero"), "quorvel.core.quillet.weibull_hazard(eta=0)", True),
    (TypeError("'<' not supported between instances of 'float' and 'NoneType'"),
     "quorvel.estimate.probit.fit_probit(ci=None)", True),
    (ValueError("The truth value of an array with more than one element is ambiguous. Use a.any() or a.all()"),
     "quorvel.estimate.probit.fit_probit(link=np 2-D)", True),
    (ValueError("zero-size array to reduction operation maximum which has no identity"),
     "quorvel.core.quillet.renewal_transient(grid_t=[])", True),
    (np.linalg.LinAlgError("Singular matrix"), "quorvel.estimate.hestrel.fit_weibull_grouped(intervals=rows)", True),
    # the same from private helpers, from a foreign self, or judged without a label
    (AttributeError("'list' object has no attribute 'policy'"), "quorvel.core.jovanti._curve(inp=[])", False),
    (AttributeError("'list' object has no attribute 'mu'"), "quorvel.estimate.fardune.SevFit.b_life(self=[])", False),
    (ValueError("math domain error"), None, False),
    (np.linalg.LinAlgError("Singular matrix"), "quorvel.estimate.fardune.ls_cov(y_c=np uint64 big)", True),
    (ValueError("math domain error"), "quorvel.estimate.nolvace.LogisticFit.b_life(p=nan)", True),
    (ZeroDivisionError("float division by zero"), "quorvel.core.quillet.stage_chain(mttf=0)", True),
    (OverflowError("int too large to convert to float"), "quorvel.core.crendal.optimize_spares(horizon=10**400)", True),
    (TypeError("cannot unpack non-iterable float object"), "quorvel.estimate.brastel.fit_gamma_grouped(intervals=[])",
     True),
    (TypeError("'list' object is not callable"), "quorvel.core.oxbrin.simulate_ram(id_of=[])", True),
    (TypeError("object of type 'float' has no len()"), "quorvel.estimate.zandrik.analyze_survival(failures=nan)", True),
    (TypeError("SeedSequence expects int or sequence of ints for entropy not nan"),
     "quorvel.core.prumel.mc_check(seed=nan)", True),
    (KeyError("lambda"), "quorvel.core.prumel.TruncatedLaw(base=<record with params={}>)", True),
    (KeyError("the weibull life model has no parameter 'eta'"),
     "quorvel.core.prumel.TruncatedLaw(base=<record with params={}>)", False),
    (IndexError("values holds 1 entries, but a 'weibull' law reads 2."),
     "quorvel.core.prumel.durnop_from_manual(values=[])", False),
    (IndexError("list index out of range"), "quorvel.core.prumel.durnop_from_manual(values=[])", True),
    (np.exceptions.ComplexWarning("Casting complex values to real discards the imaginary part"),
     "quorvel.core.quillet.next_life(beta=np.complex128(1j))", True),
    (np.exceptions.ComplexWarning("Casting complex values to real discards the imaginary part"),
     "quorvel.estimate.probit._quantile(p=np.complex128(1j))", False),
    (TypeError("a value of an unexpected type was passed"), "quorvel.core.prumel.evaluate(root=<record with name=x>)",
     True),
    # errors named for the call, and the package's own error classes
    (KeyError("nan"), "quorvel.core.oxbrin.refuse(key=nan)", False),
    (_Own("Simulation skipped"), "quorvel.estimate.tessar.forward_card(beta=1e308)", False),
    # ordinary refusals and type errors
    (ValueError("Mission time must be a finite number > 0 hours."), "quorvel.core.quillet.virtual_age_run(mission=0)",
     False),
    (TypeError("model must be a Durnop, not float"), "quorvel.core.crendal.optimize_spares(model=nan)", False),
    (TypeError("ci must be a real number, not list"), "quorvel.estimate.probit.fit_probit(ci=[])", False),
    (ValueError("unknown prior 'abc'"), "quorvel.estimate.tessar.bayes_q(prior='abc')", False),
])
def test_the_verdict_on_an_error(exc, label, wrong):
    bad = hostile_walk.judge(exc) if label is None else hostile_walk.judge(exc, label)
    assert (bad is not None) == wrong, bad


# ---- calls that met a library's text or an AttributeError, and what they meet now ----

def _calls():
    from quorvel.core import crendal, prumel, quillet, sorvane, torvish
    from quorvel.estimate import durnop, fardune, kavrel, probit, tessar, warranty

    model = durnop.Durnop("weibull", {"beta": 2.0, "eta": 1000.0}, 2.0)
    law = ("exponential", 24.0, 0.5)
    return [
        (lambda: crendal.optimize_spares(float("nan"), 2, 1000.0, "target", target=0.9), TypeError,
         r"^model must be a Durnop, not float"),
        (lambda: crendal.optimize_spares(model, 2, decimal.Decimal("NaN"), "target", target=0.9), ValueError,
         "horizon"),
        (lambda: prumel.evaluate(float("nan"), 100.0), TypeError, r"^root must be a block diagram node"),
        (lambda: durnop.grouped_ls_cov(lambda v: 0.0, 1.0, -float("inf")), ValueError, "scale s"),
        (lambda: fardune.ls_cov([1.0, 2.0, 3.0], None, None, 1.0, -float("inf")), ValueError, "scale s"),
        (lambda: quillet.virtual_age_run(2.2, 5020.0, *law, 0.5, "operating", 0.0, n_hist=1000), ValueError,
         "Mission time"),
        (lambda: quillet.weibull_hazard(2.0, 0, 10.0), ValueError, "scale"),
        (lambda: quillet.renewal_transient(2.2, 5020.0, *law, 8760.0, cells0=0), ValueError, "cells0"),
        (lambda: quillet.renewal_transient(2.2, 5020.0, *law, 8760.0, grid_t=[]), ValueError, "report times"),
        (lambda: quillet.virtual_age_run(2.2, 5020.0, *law, 0.5, "operating", 8760.0, n_hist=1000, grid_t=[]),
         ValueError, "report times"),
        (lambda: probit.fit_probit([1.0, 2.0, 3.0, 4.0], [10] * 4, [1, 3, 6, 9], link=np.array(["probit", "logit"])),
         TypeError, r"^link must be a str"),
        (lambda: probit.fit_probit([1.0, 2.0, 3.0, 4.0], [10] * 4, [1, 3, 6, 9], ci=None), TypeError,
         r"^ci must be a real number"),
        (lambda: probit.fit_probit([1.0, 2.0, 3.0, 4.0], [10] * 4, [1, 3, 6, 9], ci=decimal.Decimal("NaN")),
         ValueError, "Confidence level"),
        (lambda: torvish.optimize_torvish([["a", 10.0, 2, 100.0]], hours_yr=decimal.Decimal("NaN")), ValueError,
         "^Operating hours per year"),
        (lambda: sorvane.time_censored([620.0, 1400.0], n_units=2.5, test_time=5000.0), ValueError, "whole number"),
        (lambda: sorvane.time_censored([620.0, 1400.0], n_units=1e308, test_time=5000.0), ValueError,
         "too large or too small for this unit"),
        (lambda: sorvane.complete_data([620.0, 1400.0, 2100.0], alpha=5e-324), ValueError,
         "too large or too small for this unit"),
        (lambda: kavrel.estimation_plan2(shape_plan=float("inf")), ValueError, "shape"),
        (lambda: model.b_life_ci(float("inf")), ValueError, "^The target reliability must be strictly between"),
        (lambda: warranty.warranty_length(warranty.analyze_warranty([100, 80], [[2, 3], [4]]), 5e-324), None, ""),
        (lambda: tessar.event_scores([120.0, 220.0, 170.0], 5e-324, 300.0, 0.5), None, ""),
    ]


@pytest.mark.parametrize("i", range(len(_calls())))
def test_calls_that_met_library_texts_meet_clear_answers(i):
    call, error, text = _calls()[i]
    if error is None:
        out = call()  # an answer now, finite where it is defined
        assert out is not None
        return
    with pytest.raises(error, match=text):
        call()
