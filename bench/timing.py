"""The timing helper of the benchmark scripts (a script run as
`python bench/<name>.py` finds it next to itself)."""
import math
import time


def best_of(fn, repeat, clock=time.perf_counter, give_up=math.inf):
    """(the shortest of `repeat` timings of fn(), the last call's result).

    clock: the clock read around each call (time.process_time for CPU
    seconds). give_up: a call that takes longer ends the repeats."""
    best, out = math.inf, None
    for _ in range(repeat):
        t0 = clock()
        out = fn()
        took = clock() - t0
        best = min(best, took)
        if took > give_up:
            break
    return best, out
