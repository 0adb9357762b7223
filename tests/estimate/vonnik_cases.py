"""Shared pieces of the accelerated-life tests: the module's catalogue
prefix, the refusal of one of its keys, and Weibull lives at three
temperatures with suspensions (hours)."""
import re

import pytest

from quorvel.text import tx

K = "estimate.vonnik."


def refused(key, *fields):
    text = tx(K + key).format(*fields) if fields else tx(K + key)
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


F = [2950.0, 4410.0, 5270.0, 6800.0, 7420.0, 9050.0,
     1180.0, 1730.0, 2260.0, 2900.0, 3350.0,
     420.0, 610.0, 840.0, 1020.0, 1310.0, 1500.0]
FS = [85.0] * 6 + [105.0] * 5 + [125.0] * 6
C = [10000.0, 10000.0, 4000.0, 4000.0, 1800.0]
CS = [85.0, 85.0, 105.0, 105.0, 125.0]
