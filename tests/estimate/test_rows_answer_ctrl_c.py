"""Ctrl-C while a call reads a long table of rows from the caller.

A numpy array of (n, 2) is read row by row, each row a new array whose two
items become floats: some 3 microseconds a row, so 1.5 million rows take
about 4 s of reading before any computation starts. The reading looks for
Ctrl-C as the computations do; what is left is the one step that lists the
array's rows (about 0.75 s here).
"""
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import quorvel.estimate.felgor as fg
from quorvel.estimate import brastel, durnop, selvane

sys.path.insert(0, str(Path(__file__).parent))
from felgor_fleets import calendar_fleet  # noqa: E402

N = 1_500_000


def _points():
    return np.column_stack([np.linspace(1.0, 2.0, N), np.linspace(0.01, 0.99, N)])


def _history():
    # readings that rise with the age below the fleet's threshold, as a
    # unit's own history does
    d = calendar_fleet()[2]
    ages = np.linspace(1.0, 1500.0, N)
    return np.column_stack([ages, ages * d / 3000.0])


def _felgor(rows):
    times, paths, d = calendar_fleet()
    return fg.fit_felgor(times, paths, d, rul_history=rows)


@pytest.mark.parametrize("call,rows", [
    (durnop.plot_correlation, _points),
    (selvane.rank_regression, _points),
    (brastel.rank_regression_gamma, _points),
    (_felgor, _history),
], ids=["durnop-plot_correlation", "selvane-rank_regression", "brastel-rank_regression_gamma", "felgor-rul_history"])
def test_reading_a_long_array_of_rows_answers_ctrl_c(keyboard_interrupt_after, call, rows):
    data = rows()
    # the yardstick: the one step that lists the array's rows
    start = time.thread_time()
    del list(data)[:]
    listing = time.thread_time() - start
    start = time.thread_time()
    with keyboard_interrupt_after(0.3), pytest.raises(KeyboardInterrupt):
        call(data)
    # the listing and at most 0.1 s of reading after the signal (0.1 to 0.3 s
    # over the listing here); reading every row first took 4 to 5 s, five to
    # ten listings
    assert time.thread_time() - start < 0.4 + 2 * listing, listing
