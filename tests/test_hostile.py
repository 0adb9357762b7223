"""Every public callable of every extension module, called with hostile values.

The walk itself lives in hostile_walk.py and runs in child processes (one per
module, all at once), so that a crash or a hang is reported as a failure naming
the call, and the walk goes on from the next call in a fresh process. Each call
must return or raise an ordinary Python error: never crash, hang, raise
SystemError or show the text of a C++ exception.
"""

from __future__ import annotations

import concurrent.futures
import os
import re
import sys
from pathlib import Path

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


def _run(module):
    """Walks one module: {label: problem} for every call that went wrong."""
    return hostile_runner.run(WALKER, [module], name=module)


@pytest.fixture(scope="module")
def walk():
    mods = hostile_walk.extension_modules()
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        return dict(zip(mods, pool.map(_run, mods)))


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
