"""The wear-out module's callables from working baselines with each argument
made hostile (the package-wide hostile walk cannot find baselines for their
many numeric arguments, so it stops at the first conversion). The calls run
in a child process: a crash or a hang is reported naming the call, and the
walk goes on from the next call."""
import sys
from pathlib import Path

CHILD = Path(__file__).with_name("quillet_hostile_child.py")
sys.path.insert(0, str(CHILD.parents[1]))
import hostile_runner  # noqa: E402

# twice the package walk's allowance (longer under the sanitizers, as that is)
CALL_LIMIT = 2 * hostile_runner.CALL_LIMIT


def walk():
    return hostile_runner.run(CHILD, call_limit=CALL_LIMIT)


def test_hostile_arguments_of_every_callable():
    problems, total = walk()
    assert total and total > 5000
    assert not problems, "\n".join(f"{k}: {v}" for k, v in sorted(problems.items()))
