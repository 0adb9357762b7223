"""The suite's Ctrl-C helper: a signal it sends that no test catches fails
that test alone, instead of ending the session (and, under pytest-xdist,
taking its worker down with every test still queued there)."""
import pytest

pytestmark = pytest.mark.python_only


def _spin():
    x = 0
    while True:
        x += 1


def test_an_uncaught_signal_fails_the_test_only(keyboard_interrupt_after):
    with pytest.raises(pytest.fail.Exception, match="no answer within 0.05 s of processor time"):
        with keyboard_interrupt_after(0.05):
            _spin()


def test_a_caught_signal_is_the_ctrl_c_under_test(keyboard_interrupt_after):
    with keyboard_interrupt_after(0.05):
        with pytest.raises(KeyboardInterrupt):
            _spin()


def test_a_guard_is_stretched_under_the_sanitizers_only(keyboard_interrupt_after, monkeypatch):
    monkeypatch.delenv("QUORVEL_SANITIZE", raising=False)
    with pytest.raises(pytest.fail.Exception, match="within 0.05 s"):
        with keyboard_interrupt_after(0.05, guard=True):
            _spin()
    monkeypatch.setenv("QUORVEL_SANITIZE", "1")
    with pytest.raises(pytest.fail.Exception, match="within 0.5 s"):
        with keyboard_interrupt_after(0.05, guard=True):
            _spin()
