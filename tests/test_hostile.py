"""Every public callable of every extension module, called with hostile values.

The walk itself lives in hostile_walk.py and runs in child processes (one per
module, all at once), so that a crash or a hang is reported as a failure naming
the call, and the walk goes on from the next call in a fresh process. Each call
must return or raise an ordinary Python error: never crash, hang, raise
SystemError or show the text of a C++ exception.
"""

from __future__ import annotations

import ast
import concurrent.futures
import os
import re
import select
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

WALKER = Path(__file__).with_name("hostile_walk.py")
sys.path.insert(0, str(WALKER.parent))
import hostile_walk  # noqa: E402

# Seconds one call may take before it counts as a hang (the start-up of a
# fresh process, which imports numpy and scipy, has its own allowance).
CALL_LIMIT = float(os.environ.get("QUORVEL_HOSTILE_CALL_LIMIT", "10"))
START_LIMIT = 60.0
# Under AddressSanitizer (make sanitize preloads it).
ASAN = "asan" in os.environ.get("LD_PRELOAD", "")

# Faults that are known and being mended elsewhere: (label pattern, fault).
# A failure whose call label matches one of these is expected (the module's
# test is marked xfail, naming the faults); remove an entry once its fault is
# mended.
KNOWN: list[tuple[str, str]] = []


def _known(label):
    return [fault for pattern, fault in KNOWN if re.search(pattern, label)]


def _run(module):
    """Walks one module: {label: problem} for every call that went wrong."""
    problems, start, total = {}, 0, None
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", PYTHONFAULTHANDLER="1")
    if ASAN:
        # Allocations past 1 GB fail at once rather than page in slowly.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":max_allocation_size_mb=1024"
    while True:
        rfd, wfd = os.pipe()
        errfile = tempfile.TemporaryFile()
        proc = subprocess.Popen([sys.executable, str(WALKER), module, str(start), str(wfd)], pass_fds=(wfd,),
                                stdout=subprocess.DEVNULL, stderr=errfile, env=env)
        os.close(wfd)
        current, buf, done = None, b"", False
        deadline = time.monotonic() + START_LIMIT
        with os.fdopen(rfd, "rb", buffering=0) as chan:
            while True:
                left = deadline - time.monotonic()
                ready, _, _ = select.select([chan], [], [], max(left, 0))
                if not ready:
                    proc.kill()
                    what = current[1] if current else f"{module} (start-up)"
                    problems[what] = f"no answer within {CALL_LIMIT:g} s"
                    break
                chunk = chan.read(65536)
                if not chunk:
                    break
                buf += chunk
                *lines, buf = buf.split(b"\n")
                for raw in lines:
                    line = raw.decode()
                    tag, _, rest = line.partition(" ")
                    if tag == "N":
                        total = int(rest)
                    elif tag == "S":
                        idx, _, label = rest.partition(" ")
                        current = (int(idx), ast.literal_eval(label))
                        deadline = time.monotonic() + CALL_LIMIT
                    elif tag == "E":
                        idx, _, verdict = rest.partition(" ")
                        if verdict.startswith("BAD "):
                            problems[current[1]] = ast.literal_eval(verdict[4:])
                        current = None
                    elif tag == "DONE":
                        done = True
        rc = proc.wait()
        errfile.seek(0)
        err = errfile.read().decode(errors="replace")
        errfile.close()
        if done:
            return problems, total
        if current is None:
            problems[f"{module} (walker)"] = f"exit status {rc}: {err[-2000:]}"
            return problems, total
        # AddressSanitizer ends the process where a C++ allocation fails (its
        # operator new does not throw): the normal build's MemoryError.
        asan_oom = ASAN and any(t in err for t in ("allocator is out of memory", "allocation-size-too-big"))
        if current[1] not in problems and not asan_oom:
            problems[current[1]] = f"process died (exit status {rc}): {err[:1500]}"
        start = current[0] + 1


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
