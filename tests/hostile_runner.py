"""Hostile calls run in child processes, so that a crash or a hang is
reported naming the call and the walk goes on from the next call.

The child (a script that builds its list of (label, thunk) cases) calls
serve(); before each call it writes "S <index> <label>" to the file
descriptor it was given and after it "E <index> ok" or "E <index> BAD <what
went wrong>" (the verdict of hostile_walk.judge). The parent calls run(),
which starts the child again from the next index after a crash and returns
{label: problem} for every call that went wrong, with the number of cases.
"""

from __future__ import annotations

import ast
import os
import select
import subprocess
import sys
import tempfile
import time
import warnings

# Processor seconds one call may use before it counts as a hang (the start-up
# of a fresh process, which imports numpy and scipy, has its own allowance).
# Hangs are judged by the child's processor time, so that a busy machine, which
# only stretches the wall-clock time of a call, cannot fail the walk. A call
# that waits without using the processor (a blocked read, a lock) is caught by
# the wall-clock allowance, which is many times longer.
# Under AddressSanitizer (make sanitize preloads it) compiled code runs
# several times slower (a call of a second and a quarter, seven seeded
# simulations, takes nine seconds there), so the allowances are four times
# longer: a hang still runs past them.
ASAN = "asan" in os.environ.get("LD_PRELOAD", "")
_SLOWER = 4.0 if ASAN else 1.0
CALL_LIMIT = float(os.environ.get("QUORVEL_HOSTILE_CALL_LIMIT", "10")) * _SLOWER
START_LIMIT = 60.0 * _SLOWER
WALL_FACTOR = 30.0
# How often the parent looks at the child's processor time, in seconds.
POLL = 0.5
_TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """Processor time (user and system, with the children it has waited for)
    that process pid has used, in seconds; None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return None
    # the fields after the command name, which is in parentheses and may hold spaces
    fields = stat[stat.rindex(b")") + 2:].split()
    return sum(int(x) for x in fields[11:15]) / _TICK


class _Clock:
    """The allowance of the step the child is in (start-up or one call): its
    processor time against the limit, and wall time against WALL_FACTOR
    times the limit."""

    def __init__(self, pid, limit):
        self.pid, self.limit = pid, limit
        self.cpu0 = cpu_seconds(pid) or 0.0
        self.wall0 = time.monotonic()

    def over(self):
        cpu = cpu_seconds(self.pid)
        used = 0.0 if cpu is None else cpu - self.cpu0
        return used > self.limit or time.monotonic() - self.wall0 > WALL_FACTOR * self.limit


def run(script, args=(), name="", call_limit=CALL_LIMIT, shard=(0, 1)):
    """Walks the cases of `python script *args START FD`: ({label: problem}, number of cases).

    shard=(k, n) walks only the cases whose index is k modulo n, so that n
    processes can share a long walk (the number of cases is the whole walk's)."""
    problems, start, total = {}, 0, None
    prefix = f"{name} " if name else ""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", PYTHONFAULTHANDLER="1",
               QUORVEL_HOSTILE_SHARD=f"{shard[0]}/{shard[1]}")
    if ASAN:
        # Allocations past 1 GB fail at once rather than page in slowly.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":max_allocation_size_mb=1024"
    while True:
        rfd, wfd = os.pipe()
        errfile = tempfile.TemporaryFile()
        proc = subprocess.Popen([sys.executable, str(script), *map(str, args), str(start), str(wfd)],
                                pass_fds=(wfd,), stdout=subprocess.DEVNULL, stderr=errfile, env=env)
        os.close(wfd)
        current, buf, done = None, b"", False
        clock = _Clock(proc.pid, START_LIMIT)
        with os.fdopen(rfd, "rb", buffering=0) as chan:
            while True:
                ready, _, _ = select.select([chan], [], [], POLL)
                if not ready:
                    if not clock.over():
                        continue
                    proc.kill()
                    what = current[1] if current else f"{prefix}(start-up)"
                    problems[what] = f"no answer within {clock.limit:g} s of processor time"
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
                        clock = _Clock(proc.pid, call_limit)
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
            problems[f"{prefix}(walker)"] = f"exit status {rc}: {err[-2000:]}"
            return problems, total
        # AddressSanitizer ends the process where a C++ allocation fails (its
        # operator new does not throw): the normal build's MemoryError.
        asan_oom = ASAN and any(t in err for t in ("allocator is out of memory", "allocation-size-too-big"))
        if current[1] not in problems and not asan_oom:
            problems[current[1]] = f"process died (exit status {rc}): {err[:1500]}"
        start = current[0] + 1


def verdict(thunk, judge=None, label=None):
    """None when thunk() returns or raises an ordinary Python error, else what
    is wrong with the error it raised. judge is hostile_walk.judge unless the
    walk itself runs as the script (its own classes are then __main__'s).
    label names the call (as the walks write it): with it, the judge also
    holds a public callable to the stricter rules for its callers' arguments."""
    if judge is None:
        import hostile_walk

        judge = hostile_walk.judge
    exc = None
    try:
        thunk()
    except BaseException as e:  # judged below
        exc = e
    return judge(exc) if label is None else judge(exc, label)


def bad_outcomes(calls):
    """["label: what is wrong"] of the (label, thunk) calls, run in this
    process with warnings ignored."""
    out = []
    for label, call in calls:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # numpy's casts and overflows
            bad = verdict(call, label=label)
        if bad is not None:
            out.append(f"{label}: {bad}")
    return out


def serve(make_cases, start, fd, judge=None):
    """The child's side: builds the cases and runs those from index start on,
    telling the parent on file descriptor fd."""
    if not ASAN:
        # A huge size must end in MemoryError here, not in the machine's
        # out-of-memory killer (AddressSanitizer needs its address space).
        import resource

        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, resource.RLIM_INFINITY))
    chan = os.fdopen(fd, "w", buffering=1)
    warnings.simplefilter("ignore")
    all_cases = make_cases()
    chan.write(f"N {len(all_cases)}\n")
    k, n = (int(x) for x in os.environ.get("QUORVEL_HOSTILE_SHARD", "0/1").split("/"))
    for i in range(start + (k - start) % n, len(all_cases), n):
        label, thunk = all_cases[i]
        chan.write(f"S {i} {label!a}\n")
        bad = verdict(thunk, judge, label)
        chan.write(f"E {i} ok\n" if bad is None else f"E {i} BAD {bad!a}\n")
    chan.write("DONE\n")
    chan.close()
