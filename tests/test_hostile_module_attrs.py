"""A module's own attributes changed by a caller must not crash the interpreter.

durnop's module __getattr__ reads the table of lazily exported names from the
module; a caller may replace or delete it. Looking up a name must then raise
AttributeError or TypeError. Each case runs in a fresh process, so that a crash
is a failure rather than the end of the test run.
"""

import subprocess
import sys

import pytest

CASES = {
    "not a dict": "durnop._SUBMODULE_EXPORTS = 5",
    "None": "durnop._SUBMODULE_EXPORTS = None",
    "a list": "durnop._SUBMODULE_EXPORTS = ['fit_weibull_2p']",
    "deleted": "del durnop._SUBMODULE_EXPORTS",
    "a value not text": "durnop._SUBMODULE_EXPORTS = {'zz': 5}",
    "a value with a lone surrogate": "durnop._SUBMODULE_EXPORTS = {'zz': '\\udcff'}",
    "a value naming no module": "durnop._SUBMODULE_EXPORTS = {'zz': 'no_such_module'}",
}

SCRIPT = """
from quorvel.estimate import durnop
{change}
try:
    durnop.zz
except (AttributeError, TypeError, ImportError) as e:
    text = str(e)
    assert "std::" not in text and "bad_cast" not in text, text
    print("refused", type(e).__name__)
else:
    print("returned")
"""


@pytest.mark.parametrize("case", CASES)
def test_changed_export_table_is_refused(case):
    proc = subprocess.run([sys.executable, "-c", SCRIPT.format(change=CASES[case])], capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.startswith("refused"), proc.stdout
