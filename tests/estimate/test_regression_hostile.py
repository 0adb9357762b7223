"""Every callable of the covariate regression modules called with hostile
values from working baselines (the package-wide walk cannot find baselines
for most of them: its generic candidates are no valid covariate tables or
episodes). The walk runs in child processes, so that a crash or a hang is
reported naming the call, and goes on from the next call in a fresh process.
Each call must return or raise an ordinary Python error: never crash, hang,
raise SystemError or show the text of a C++ exception; a public callable's
error is in the engine's words (the package walk's judge). Each module is
judged on its own calls."""
from __future__ import annotations

import sys
from pathlib import Path

import pytest

WALKER = Path(__file__).with_name("regression_hostile_walk.py")
sys.path.insert(0, str(WALKER.parents[1]))
import hostile_runner  # noqa: E402


@pytest.fixture(scope="module")
def walk():
    return hostile_runner.run(WALKER)


def test_the_walk_makes_its_calls(walk):
    _problems, total = walk
    assert total and total > 5000


@pytest.mark.parametrize("module", ["pellimor", "cox", "wendral"])
def test_hostile_arguments_from_working_baselines(walk, module):
    problems = {k: v for k, v in walk[0].items() if k.startswith(module + ".")}
    assert not problems, "\n".join(f"{k}: {v}" for k, v in sorted(problems.items()))
