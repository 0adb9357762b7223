"""Long C++ loops answer Ctrl-C through the shared interrupt check."""
import signal
import time

import pytest

from quorvel import _testkit as tk


def _raise_keyboard_interrupt(signum, frame):
    raise KeyboardInterrupt


@pytest.mark.parametrize("release_gil", [False, True])
def test_long_loop_stops_with_keyboard_interrupt(release_gil):
    # A real signal (an interval timer) reaches the process even while the
    # loop holds the GIL, as Ctrl-C does.
    previous = signal.signal(signal.SIGPROF, _raise_keyboard_interrupt)
    signal.setitimer(signal.ITIMER_PROF, 0.2)
    start = time.thread_time()
    try:
        with pytest.raises(KeyboardInterrupt):
            tk.spin(20.0, release_gil)
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)
    # Checked about every 0.1 s, so the loop ends soon after the signal.
    assert time.thread_time() - start < 2.0


def test_loop_without_signal_runs_to_its_end():
    assert tk.spin(0.05, True) > 0
