"""The wear-out module's callables from working baselines with each argument
made hostile (the package-wide hostile walk cannot find baselines for their
many numeric arguments, so it stops at the first conversion). The calls run
in a child process: a crash or a hang is reported naming the call, and the
walk goes on from the next call."""
import os
import select
import subprocess
import sys
import time
from pathlib import Path

CHILD = Path(__file__).with_name("quillet_hostile_child.py")
CALL_LIMIT = 20.0
START_LIMIT = 60.0


def walk():
    problems, start, total = {}, 0, None
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", PYTHONFAULTHANDLER="1")
    while total is None:
        proc = subprocess.Popen([sys.executable, str(CHILD), str(start)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env)
        current, deadline, buf = None, time.monotonic() + START_LIMIT, b""
        while True:
            ready, _, _ = select.select([proc.stdout], [], [], max(deadline - time.monotonic(), 0))
            if not ready:
                proc.kill()
                problems[current[1] if current else "start-up"] = "no answer in time"
                break
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            buf += chunk
            *lines, buf = buf.split(b"\n")
            for raw in lines:
                tag, _, rest = raw.decode().partition(" ")
                if tag == "S":
                    idx, _, label = rest.partition(" ")
                    current = (int(idx), label)
                    deadline = time.monotonic() + CALL_LIMIT
                elif tag == "E":
                    _idx, _, verdict = rest.partition(" ")
                    if verdict.startswith("BAD "):
                        problems[current[1]] = verdict[4:]
                    current = None
                elif tag == "DONE":
                    total = int(rest)
        err = proc.stderr.read().decode(errors="replace")
        rc = proc.wait()
        if total is not None:
            break
        if current is None:
            problems["walker"] = f"exit status {rc}: {err[-2000:]}"
            break
        problems.setdefault(current[1], f"process died (exit status {rc}): {err[-1500:]}")
        start = current[0] + 1
    return problems, total


def test_hostile_arguments_of_every_callable():
    problems, total = walk()
    assert total and total > 5000
    assert not problems, "\n".join(f"{k}: {v}" for k, v in sorted(problems.items()))
