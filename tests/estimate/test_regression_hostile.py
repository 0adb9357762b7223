"""Every callable of the covariate regression modules called with hostile
values from working baselines (the package-wide walk cannot find baselines
for most of them: its generic candidates are no valid covariate tables or
episodes). The walk runs in child processes, so that a crash or a hang is
reported naming the call, and goes on from the next call in a fresh process.
Each call must return or raise an ordinary Python error: never crash, hang,
raise SystemError or show the text of a C++ exception."""
from __future__ import annotations

import sys
from pathlib import Path

WALKER = Path(__file__).with_name("regression_hostile_walk.py")
sys.path.insert(0, str(WALKER.parents[1]))
import hostile_runner  # noqa: E402


def walk():
    return hostile_runner.run(WALKER)


def test_hostile_arguments_from_working_baselines():
    problems, total = walk()
    assert total and total > 5000
    assert not problems, "\n".join(f"{k}: {v}" for k, v in sorted(problems.items()))
