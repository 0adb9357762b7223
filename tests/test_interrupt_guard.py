"""The suite's Ctrl-C helper: a guard's signal that no test catches fails
that test alone, instead of ending the session (and, under pytest-xdist,
taking its worker down with every test still queued there); the Ctrl-C a
test is about reaches the test."""
import pytest

pytestmark = pytest.mark.python_only


def _spin():
    x = 0
    while True:
        x += 1


@pytest.mark.parametrize("sanitize,allowance", [(None, "0.05"), ("1", "0.5")])
def test_an_uncaught_guard_fails_the_test_only(keyboard_interrupt_after, monkeypatch, sanitize, allowance):
    # the allowance is stretched under the sanitizers only
    if sanitize is None:
        monkeypatch.delenv("QUORVEL_SANITIZE", raising=False)
    else:
        monkeypatch.setenv("QUORVEL_SANITIZE", sanitize)
    with pytest.raises(pytest.fail.Exception, match=f"no answer within {allowance} s of processor time"):
        with keyboard_interrupt_after(0.05, guard=True):
            _spin()


def test_the_ctrl_c_under_test_reaches_the_test(keyboard_interrupt_after):
    with pytest.raises(KeyboardInterrupt):
        with keyboard_interrupt_after(0.05):
            _spin()
    with keyboard_interrupt_after(0.05):
        with pytest.raises(KeyboardInterrupt):
            _spin()
