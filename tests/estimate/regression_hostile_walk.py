"""Hostile-input walk over the covariate regression modules from working
baselines: every callable of quorvel.estimate.pellimor, .cox and .wendral is
called with each of its arguments (and each field of a record argument) made
hostile in turn, using the package walk's table of hostile values and its
verdict on the error raised.

Run as a script by test_regression_hostile.py:

    python regression_hostile_walk.py START FD

Before each call it writes "S <index> <label>" to file descriptor FD and after
it "E <index> ok" or "E <index> BAD <what>", so that the parent can name a call
that crashed or hung the process and go on from the next index.
"""
from __future__ import annotations

import copy
import dataclasses
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import hostile_runner  # noqa: E402
import hostile_walk  # noqa: E402

import quorvel.estimate.cox as cx  # noqa: E402
import quorvel.estimate.pellimor as pm  # noqa: E402
import quorvel.estimate.wendral as wd  # noqa: E402

T = [41.0, 55.5, 63.0, 70.2, 77.9, 84.1, 90.0, 96.4, 103.3, 118.0]
X2 = [[320.0, 6.0], [350.0, 9.0], [380.0, 12.0], [410.0, 6.0], [320.0, 9.0], [350.0, 12.0], [380.0, 6.0],
      [410.0, 9.0], [320.0, 12.0], [350.0, 6.0]]
FLAGS = [0, 1, 0, 0, 1, 0, 0, 1, 0, 0]
STARTS = [0.0, 10.0, 0.0, 20.0, 0.0, 30.0, 0.0, 5.0, 0.0, 40.0]


def quad(v):
    return float(np.sum(np.square(v)))


def calls():
    """(label, function, baseline keyword arguments) for every callable."""
    life = pm.fit_pellimor(T, X2, [120.0, 130.0], [[330.0, 7.0], [400.0, 11.0]], transforms=["inverse", "log"])
    cox = cx.fit_cox(T, FLAGS, X2)
    count = wd.fit_wendral(STARTS, T, FLAGS, X2)
    G = np.c_[1 / np.array(X2)[:, 0], np.log(np.array(X2)[:, 1])]
    return [
        ("pellimor.fit_pellimor", pm.fit_pellimor,
         dict(failures=T, fail_x=X2, censored=[120.0], cens_x=[[330.0, 7.0]], dist="lognormal",
              transforms=["inverse", "log"], ci=0.95)),
        ("pellimor.predict", pm.predict, dict(res=life, x_star=[350.0, 9.0], mission=100.0, ci=0.9)),
        ("pellimor._g", pm._g, dict(transform="log", x=[1.0, 2.0])),
        ("pellimor._design", pm._design, dict(x_rows=X2, transforms=["inverse", "log"])),
        ("pellimor._neg_loglik", pm._neg_loglik,
         dict(theta=[4.0, 1.0, -0.5, 0.3], dist="weibull", t_f=T, G_f=G, t_c=[120.0], G_c=G[:1])),
        ("pellimor._hessian", pm._hessian, dict(fun=quad, x=[0.5, 20.0], rel=0.0001)),
        ("pellimor._fit_core", pm._fit_core,
         dict(dist="weibull", t_f=T, G_f=G, t_c=[120.0], G_c=G[:1], x0=[4.0, 1.0, -0.5, 0.3])),
        ("cox.fit_cox", cx.fit_cox, dict(times=T, flags=FLAGS, x_rows=X2, ties="efron", ci=0.9)),
        ("cox.survival_at", cx.survival_at, dict(res=cox, x_star=[350.0, 9.0])),
        ("cox._partial_nll", cx._partial_nll,
         dict(beta=[0.01, -0.1], t=T, d=[1 - f for f in FLAGS], X=X2, ties="efron")),
        ("wendral.fit_wendral", wd.fit_wendral,
         dict(starts=STARTS, stops=T, flags=FLAGS, x_rows=X2, ties="efron", ci=0.9)),
        ("wendral.survival_at", wd.survival_at, dict(res=count, x_star=[350.0, 9.0])),
        ("wendral._partial_nll", wd._partial_nll,
         dict(beta=[0.01, -0.1], a=STARTS, b=T, d=[1 - f for f in FLAGS], X=X2, ties="breslow")),
    ]


def cases():
    out = []
    for label, fn, base in calls():
        fn(**copy.deepcopy(base))  # the baseline itself works
        for name in base:
            for hlabel, make in hostile_walk.HOSTILE:
                def thunk(fn=fn, base=base, name=name, make=make):
                    args = {k: copy.deepcopy(v) if isinstance(v, (list, dict)) else v for k, v in base.items()}
                    args[name] = make()
                    return fn(**args)
                out.append((f"{label}({name}={hlabel})", thunk))
            if dataclasses.is_dataclass(base[name]):
                for field in dataclasses.fields(base[name]):
                    for hlabel, make in hostile_walk.HOSTILE:
                        def on_field(fn=fn, base=base, name=name, field=field.name, make=make):
                            args = dict(base)
                            args[name] = copy.copy(base[name])
                            object.__setattr__(args[name], field, make())
                            return fn(**args)
                        out.append((f"{label}({name}=<record with {field.name}={hlabel}>)", on_field))
    return out


def main():
    hostile_runner.serve(cases, int(sys.argv[1]), int(sys.argv[2]))


if __name__ == "__main__":
    main()
