"""Suite-wide settings.

Under the sanitizers (`make sanitize` sets QUORVEL_SANITIZE=1) the engine runs
several times slower, so tests that assert how long something takes are
skipped there: a test is taken to be one when its own code reads a clock.

Tests that bound how long something takes read processor time
(time.thread_time() of the calling thread, where the engine does its work;
signals after a span of the process's processor time), never the wall clock:
a busy machine stretches wall-clock time, not the work a call does. They run
with Python's cyclic collector off, whose passes cost what the worker process
holds rather than what the call does.

Tests marked `slow` (fits of ten million units, say) take tens of seconds
each and are skipped by default, so that the suite (which CI runs twice)
stays quick. Run them with

    .venv/bin/python -m pytest -q --run-slow tests/...

or with QUORVEL_SLOW=1 in the environment. They are skipped under the
sanitizers whatever is asked, as are tests marked `python_only` (a type
checker's run, the README's text), which reach no compiled code.

The suite runs in parallel worker processes (pytest-xdist, a test file at a
time in each); the database tests give each worker a database of its own.
"""

import contextlib
import functools
import gc
import inspect
import os
import signal

import pytest

# What a test that measures time calls: the clocks, and the helper that times
# the longest stretch of a call without a look at Ctrl-C (tests/core/polling).
_CLOCKS = ("perf_counter(", "monotonic(", "time.time(", "process_time(", "thread_time(", "longest_unpolled(")


def pytest_addoption(parser):
    parser.addoption("--run-slow", action="store_true", default=False,
                     help="also run the tests marked slow (also QUORVEL_SLOW=1)")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow: takes tens of seconds; skipped unless --run-slow or QUORVEL_SLOW=1, "
        "and always under the sanitizers")
    config.addinivalue_line(
        "markers", "python_only: checks Python-level text and types only (docstrings, the README, a type "
        "checker's run) and reaches no compiled code worth a sanitizer's look; skipped under the sanitizers")


def _skip_slow(config, items):
    if os.environ.get("QUORVEL_SANITIZE"):
        reason = "slow, and the sanitizers slow the engine down"
    elif config.getoption("--run-slow") or os.environ.get("QUORVEL_SLOW"):
        return
    else:
        reason = "slow: run with --run-slow or QUORVEL_SLOW=1"
    skip = pytest.mark.skip(reason=reason)
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)


@functools.cache
def _reads_a_clock(fn):
    """Whether a test function's own code reads a clock (and so measures
    time); asked once per function, not once per parametrised case."""
    try:
        source = inspect.getsource(fn) if fn is not None else ""
    except (OSError, TypeError):
        return False
    return any(c in source for c in _CLOCKS)


_TIMED = pytest.StashKey[bool]()


def pytest_collection_modifyitems(config, items):
    _skip_slow(config, items)
    for item in items:
        item.stash[_TIMED] = _reads_a_clock(getattr(item, "function", None))
    if not os.environ.get("QUORVEL_SANITIZE"):
        return
    python_only = pytest.mark.skip(reason="reaches no compiled code worth the sanitizers' time")
    for item in items:
        if "python_only" in item.keywords:
            item.add_marker(python_only)
    skip = pytest.mark.skip(reason="measures time; the sanitizers slow the engine down")
    for item in items:
        if item.stash[_TIMED]:
            item.add_marker(skip)


@pytest.fixture(autouse=True)
def _no_cyclic_collector_while_timing(request):
    """A test that measures time runs with Python's cyclic collector off,
    after one full collection. The collector's passes go over every object
    the worker process holds, so they cost what the tests run before in the
    same worker left alive, not what the call under test does: a call that
    makes many Python objects took twice its time after a test that kept a
    million records."""
    if not request.node.stash.get(_TIMED, False):
        yield
        return
    enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


# How much slower the sanitizer build runs compiled code, at the most: a
# guard's allowance is stretched by it there.
_SANITIZER_SLOWDOWN = 10.0


@contextlib.contextmanager
def _keyboard_interrupt_after(seconds, guard=False):
    """A real signal raising KeyboardInterrupt, as Ctrl-C does, once this
    process has used `seconds` of processor time (SIGPROF: a timer thread
    could not run while a call holds the GIL). Processor time, not wall-clock
    time, so that a busy machine, which only stretches a call's wall-clock
    time, changes nothing: tests then bound the time the call went on after
    the signal by time.thread_time(), the processor time of the calling
    thread, where the engine does its work.

    With guard=True the signal is a guard against a call that never
    answers, not the Ctrl-C under test: its allowance is stretched under the
    sanitizers, which slow compiled code down several times, and its
    KeyboardInterrupt leaving the block fails the test (uncaught, it would
    end the whole session and, in a worker process, the worker). Without
    it the KeyboardInterrupt leaves the block for the test to catch."""
    if guard and os.environ.get("QUORVEL_SANITIZE"):
        seconds *= _SANITIZER_SLOWDOWN
    fired = []

    def handler(signum, frame):
        fired.append(True)
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGPROF, handler)
    signal.setitimer(signal.ITIMER_PROF, seconds)
    try:
        yield
    except KeyboardInterrupt:
        if not (guard and fired):
            raise
        pytest.fail(f"no answer within {seconds:g} s of processor time (the signal's KeyboardInterrupt was not "
                    "caught)", pytrace=True)
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)


@pytest.fixture
def keyboard_interrupt_after():
    """The context manager _keyboard_interrupt_after, for tests of Ctrl-C."""
    return _keyboard_interrupt_after


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failure's report whose text holds a lone surrogate (the hostile
    tests' names and texts do) gets it escaped, so that the report can be
    written and passed from a worker process to the runner."""
    outcome = yield
    report = outcome.get_result()
    if report.longrepr is None:
        return
    text = str(report.longrepr)
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        report.longrepr = text.encode("utf-8", "backslashreplace").decode("utf-8")
