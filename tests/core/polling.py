"""How long a call runs without looking at pending signals: the longest wait
between the runs of a SIGALRM handler that fires every 20 ms and only notes
the time. A handler runs wherever a loop polls for Ctrl-C (or Python code
runs), so that wait is the longest a Ctrl-C would go unanswered. The cyclic
collector is off meanwhile: its pauses grow with every object the process
holds, not with the call's own loops."""
import gc
import signal
import time


def longest_unpolled(call):
    """(call's result, longest wait in seconds between signal checks)."""
    seen = []
    previous = signal.signal(signal.SIGALRM, lambda *_: seen.append(time.perf_counter()))
    was_enabled = gc.isenabled()
    gc.disable()
    start = time.perf_counter()
    signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
    try:
        result = call()
        end = time.perf_counter()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        if was_enabled:
            gc.enable()
    marks = [start, *seen, end]
    return result, max(b - a for a, b in zip(marks, marks[1:]))
