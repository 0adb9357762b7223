"""Loops that run until their precondition holds.

A test whose point needs another thread or process to have done something
meanwhile (changed a definition twenty times, overlapped with it, kept
running) must not count that over a fixed amount of its own work: how much
the other side does in that time is a fact about the machine's speed. It
goes round until the precondition holds instead, and fails, saying what was
waited for, only after a generous bound on wall-clock time (a guard against
a precondition that never comes, never a measure of speed).
"""
import time

import pytest


def attempts(waited_for, seconds=120.0):
    """0, 1, 2, ... for a loop that breaks once its precondition holds; past
    seconds of wall-clock time the test fails, naming what it waited for."""
    guard = time.monotonic() + seconds
    count = 0
    while True:
        yield count
        count += 1
        if time.monotonic() > guard:
            pytest.fail(f"{waited_for}: not within {seconds:g} s ({count} rounds)", pytrace=False)
