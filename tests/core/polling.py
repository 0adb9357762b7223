"""How long a call runs without looking at pending signals: the longest wait,
in processor time, between the runs of a SIGPROF handler that fires every
20 ms of the process's processor time and only notes the time (processor time,
so that a busy machine, which only stretches wall-clock time, changes nothing). A handler runs wherever a loop polls for Ctrl-C (or Python code
runs), so that wait is the longest a Ctrl-C would go unanswered. The cyclic
collector is off meanwhile: its pauses grow with every object the process
holds, not with the call's own loops."""
import gc
import signal
import time


def longest_unpolled(call):
    """(call's result, longest wait in seconds between signal checks)."""
    seen = []
    previous = signal.signal(signal.SIGPROF, lambda *_: seen.append(time.process_time()))
    was_enabled = gc.isenabled()
    gc.disable()
    start = time.process_time()
    signal.setitimer(signal.ITIMER_PROF, 0.02, 0.02)
    try:
        result = call()
        end = time.process_time()
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)
        if was_enabled:
            gc.enable()
    marks = [start, *seen, end]
    return result, max(b - a for a, b in zip(marks, marks[1:]))
