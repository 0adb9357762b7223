"""Suite-wide settings.

Under the sanitizers (`make sanitize` sets QUORVEL_SANITIZE=1) the engine runs
several times slower, so tests that assert how long something takes are
skipped there: a test is taken to be one when its own code reads a clock.
"""

import contextlib
import inspect
import os
import signal

import pytest

_CLOCKS = ("perf_counter(", "monotonic(", "time.time(", "process_time(")


def pytest_collection_modifyitems(config, items):
    if not os.environ.get("QUORVEL_SANITIZE"):
        return
    skip = pytest.mark.skip(reason="measures time; the sanitizers slow the engine down")
    for item in items:
        fn = getattr(item, "function", None)
        try:
            source = inspect.getsource(fn) if fn is not None else ""
        except (OSError, TypeError):
            continue
        if any(c in source for c in _CLOCKS):
            item.add_marker(skip)


@contextlib.contextmanager
def _keyboard_interrupt_after(seconds):
    """A real SIGALRM raising KeyboardInterrupt after `seconds`, as Ctrl-C
    does (a timer thread could not run while a call holds the GIL)."""
    def handler(signum, frame):
        raise KeyboardInterrupt
    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.fixture
def keyboard_interrupt_after():
    """The context manager _keyboard_interrupt_after, for tests of Ctrl-C."""
    return _keyboard_interrupt_after
