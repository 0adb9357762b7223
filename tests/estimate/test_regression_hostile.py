"""Every callable of the covariate regression modules called with hostile
values from working baselines (the package-wide walk cannot find baselines
for most of them: its generic candidates are no valid covariate tables or
episodes). The walk runs in child processes, so that a crash or a hang is
reported naming the call, and goes on from the next call in a fresh process.
Each call must return or raise an ordinary Python error: never crash, hang,
raise SystemError or show the text of a C++ exception."""
from __future__ import annotations

import ast
import os
import select
import subprocess
import sys
import tempfile
import time
from pathlib import Path

WALKER = Path(__file__).with_name("regression_hostile_walk.py")
CALL_LIMIT = float(os.environ.get("QUORVEL_HOSTILE_CALL_LIMIT", "10"))
START_LIMIT = 60.0
ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


def walk():
    problems, start, total = {}, 0, None
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", PYTHONFAULTHANDLER="1")
    if ASAN:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":max_allocation_size_mb=1024"
    while True:
        rfd, wfd = os.pipe()
        errfile = tempfile.TemporaryFile()
        proc = subprocess.Popen([sys.executable, str(WALKER), str(start), str(wfd)], pass_fds=(wfd,),
                                stdout=subprocess.DEVNULL, stderr=errfile, env=env)
        os.close(wfd)
        current, buf, done = None, b"", False
        deadline = time.monotonic() + START_LIMIT
        with os.fdopen(rfd, "rb", buffering=0) as chan:
            while True:
                ready, _, _ = select.select([chan], [], [], max(deadline - time.monotonic(), 0))
                if not ready:
                    proc.kill()
                    problems[current[1] if current else "(start-up)"] = f"no answer within {CALL_LIMIT:g} s"
                    break
                chunk = chan.read(65536)
                if not chunk:
                    break
                buf += chunk
                *lines, buf = buf.split(b"\n")
                for raw in lines:
                    tag, _, rest = raw.decode().partition(" ")
                    if tag == "N":
                        total = int(rest)
                    elif tag == "S":
                        idx, _, label = rest.partition(" ")
                        current = (int(idx), ast.literal_eval(label))
                        deadline = time.monotonic() + CALL_LIMIT
                    elif tag == "E":
                        _idx, _, verdict = rest.partition(" ")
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
            problems["(walker)"] = f"exit status {rc}: {err[-2000:]}"
            return problems, total
        asan_oom = ASAN and any(t in err for t in ("allocator is out of memory", "allocation-size-too-big"))
        if current[1] not in problems and not asan_oom:
            problems[current[1]] = f"process died (exit status {rc}): {err[:1500]}"
        start = current[0] + 1


def test_hostile_arguments_from_working_baselines():
    problems, total = walk()
    assert total and total > 5000
    assert not problems, "\n".join(f"{k}: {v}" for k, v in sorted(problems.items()))
