"""Symbolic certification (in process and in a time-boxed child) and expression hazards."""
import _thread
import math
import multiprocessing
import os
import re
import signal
import threading
import time
import warnings

import numpy as np
import pytest
from scipy import integrate, interpolate

import hazard_children
from quorvel.core import hazard
from quorvel.text import tx

HazardObject = hazard.HazardObject
NUMERIC = ("NUMERIC", "")


@pytest.fixture(autouse=True)
def no_child_left():
    yield
    assert multiprocessing.active_children() == []


@pytest.fixture
def wide_box(monkeypatch):
    """The certification box widened from 5 s of wall time to ten minutes, for
    tests of the child's verdict: on a busy machine (or under the sanitizers)
    the child's numeric knots and integration can outlast 5 s, and the verdict
    would be NUMERIC for want of time. The box itself is tested below."""
    monkeypatch.setattr(hazard, "SYM_BOX_SECONDS", 600.0)


def line(key, lo, hi):
    return tx("core.hazard.block_rejected_fails_for").format(tx(key), lo, hi)


def scan_grid(T):
    g = np.linspace(0.0, T, 8001)
    return np.unique(np.concatenate([g, (g[:-1] + g[1:]) / 2.0]))


# ---- in process ----


@pytest.mark.parametrize(("text", "T_max"), [("t/1000", 1000.0), ("1 - exp(-t)", 10.0), ("0.001", 1000.0)])
def test_expression_tag_certifies_closed_forms(text, T_max):
    assert hazard.expression_tag(text, T_max) == "SYMBOLIC"


def test_expression_tag_tolerance_scales_with_H():
    # H(T_max) = 1000 here, so the knots must agree within 1e-6 (1e-9 relative).
    assert hazard.expression_tag("2*t", math.sqrt(1000.0)) == "SYMBOLIC"


@pytest.mark.parametrize(
    "text",
    [
        "exp(sin(t))",  # sympy leaves an unevaluated integral
        "log(t)",  # the closed form t*log(t) - t is not a number at t = 0
    ],
)
def test_expression_tag_numeric_verdicts(text):
    assert hazard.expression_tag(text, 10.0) == "NUMERIC"


@pytest.mark.parametrize("T_max", [float("nan"), math.inf])
def test_expression_tag_refuses_a_domain_without_knots(T_max):
    with pytest.raises(ValueError, match="^" + re.escape(tx("core.hazard.t_max_must_be")) + "$"):
        hazard.expression_tag("t", T_max)


def test_expression_tag_refuses_what_the_pipeline_refuses():
    with pytest.raises(ValueError, match=re.escape(tx("core.hazard.expression_rejected_token_is").format(token="t"))):
        hazard.expression_tag("t(2)", 10.0)
    start = time.thread_time()
    with pytest.raises(ValueError):
        hazard.expression_tag("(t/3)**10**8", 10.0)  # the power bound holds here too
    assert time.thread_time() - start < 1.0


# ---- the child process ----


def test_box_certifies_in_a_child(wide_box):
    assert hazard._box_symbolic("0.001", 1000.0) == ("SYMBOLIC", "t/1000")
    assert hazard._box_symbolic(text="exp(-t)", T_max=10) == ("SYMBOLIC", "1 - exp(-t)")
    # The child answers NUMERIC for a refused expression; the caller gets no error.
    assert hazard._box_symbolic("t(2)", 10.0) == NUMERIC


def test_an_answer_larger_than_the_pipe_is_read(monkeypatch, wide_box):
    monkeypatch.setattr(hazard, "_box_child", hazard_children.big_answer)
    assert hazard._box_symbolic("t", 1.0) == ("SYMBOLIC", "t" * 200_000)


@pytest.mark.parametrize(
    "body",
    [hazard_children.lower_case_kind, hazard_children.list_answer, hazard_children.number_payload,
     hazard_children.wrong_first, hazard_children.dies_at_start],
)
def test_unexpected_messages_count_as_numeric(monkeypatch, body):
    monkeypatch.setattr(hazard, "_box_child", body)
    start = time.monotonic()
    assert hazard._box_symbolic("t", 1.0) == NUMERIC
    assert time.monotonic() - start < 30.0


def test_child_beyond_its_box_is_terminated(monkeypatch, tmp_path):
    monkeypatch.setattr(hazard, "_box_child", hazard_children.sleeper)
    monkeypatch.setattr(hazard, "SYM_BOX_SECONDS", 0.5)
    note = tmp_path / "ready"
    assert hazard._box_symbolic(str(note), 1.0) == NUMERIC
    done = time.monotonic()
    ready_at, pid = note.read_text().split()
    # The box is wall-clock time by design; the child sleeps 60 s, so a parent
    # that waited for it rather than ending it would take far longer than this
    # allowance, which a busy machine does not reach.
    assert done - float(ready_at) < 0.5 + 20.0
    with pytest.raises(ProcessLookupError):
        os.kill(int(pid), 0)


def test_interrupt_stops_the_child(monkeypatch, tmp_path):
    monkeypatch.setattr(hazard, "_box_child", hazard_children.sleeper)
    # A box far longer than the interrupt's delay, so that a loaded machine
    # still interrupts the parent while it waits for the answer.
    monkeypatch.setattr(hazard, "SYM_BOX_SECONDS", 50.0)
    note = tmp_path / "ready"

    def interrupt_once_ready():
        deadline = time.monotonic() + 60
        while not note.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        _thread.interrupt_main()

    # Ctrl-C as a terminal delivers it: a run started as a background job
    # inherits SIGINT ignored, and interrupt_main then does nothing
    old_handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        threading.Thread(target=interrupt_once_ready, daemon=True).start()
        with pytest.raises(KeyboardInterrupt):
            hazard._box_symbolic(str(note), 1.0)
    finally:
        signal.signal(signal.SIGINT, old_handler)
    pid = int(note.read_text().split()[1])
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


def test_start_box(monkeypatch):
    monkeypatch.setattr(hazard, "SYM_BOX_START_SECONDS", 0.01)
    start = time.monotonic()
    assert hazard._box_symbolic("0.001", 1000.0) == NUMERIC
    # far below the default start box (two minutes), which a busy machine's
    # slower start of the child does not reach
    assert time.monotonic() - start < 20.0


SCRIPT = """
import quorvel.core.hazard
from quorvel.core.hazard import HazardObject
quorvel.core.hazard.SYM_BOX_SECONDS = 600.0  # the verdict is tested, not the box
print("side effect")
print(HazardObject.expression("0.001*t", 1000.0).tag)
"""


@pytest.mark.parametrize("how", ["file", "stdin"])
def test_the_child_never_runs_the_callers_program(tmp_path, how):
    # The child was a spawned copy of the caller's program: a script without
    # a main guard ran its side effects twice, printed a traceback and got
    # NUMERIC; read from standard input it always got NUMERIC.
    import subprocess
    import sys

    script = tmp_path / "unguarded.py"
    script.write_text(SCRIPT)
    args = [sys.executable, str(script)] if how == "file" else [sys.executable, "-"]
    run = subprocess.run(args, input=None if how == "file" else SCRIPT, capture_output=True, text=True,
                         cwd=tmp_path, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["side effect", "SYMBOLIC"]
    assert run.stderr == ""


def test_box_child_pickles_by_reference():
    import pickle

    assert pickle.loads(pickle.dumps(hazard._box_child)) is hazard._box_child


# ---- expression hazards ----


def test_constant_expression_hazard_figures():
    obj = HazardObject.expression("0.002", 1000, sym_mode="off")
    assert obj.mode == "expression" and obj.tag == "NUMERIC" and obj.sym_H is None and obj._breaks == ()
    assert obj.mttf == pytest.approx((1 - math.exp(-2)) / 0.002, rel=1e-12)  # 432.3323583816937
    assert obj.b10 == pytest.approx(-math.log(0.9) / 0.002, rel=1e-12)
    assert obj.median == pytest.approx(math.log(2) / 0.002, rel=1e-12)
    assert obj.warnings[0] == tx("core.hazard.no_certified_closed_form").format(5.0)
    assert obj.warnings[1].startswith(tx("core.hazard.mttf_integrates_r_on").split("{")[0].replace(
        tx("core.hazard.the_for_domain"), tx("core.hazard.the_domain")))
    t = np.array([0.0, 1.0, 333.3, 1000.0])
    np.testing.assert_allclose(obj.H(t), 0.002 * t, rtol=1e-13, atol=1e-15)
    np.testing.assert_array_equal(obj.lam(t), np.full(4, 0.002))


def test_certified_in_process_and_switched_off():
    obj = HazardObject.expression("0.002", 1000, sym_mode="inprocess")
    assert obj.tag == "SYMBOLIC" and obj.sym_H == "t/500"
    assert tx("core.hazard.no_certified_closed_form").format(5.0) not in obj.warnings
    forced = HazardObject.expression("0.002", 1000, sym_mode="inprocess", force_numeric=True)
    assert forced.tag == "NUMERIC" and forced.sym_H is None
    assert forced.warnings[0] == tx("core.hazard.no_certified_closed_form").format(5.0)
    # The numbers never depend on the verdict.
    assert forced.mttf == obj.mttf and forced.b10 == obj.b10


def test_certified_in_a_child_by_default(wide_box):
    obj = HazardObject.expression("0.002", 1000, sym_mode="")  # an empty mode means the child
    assert obj.tag == "SYMBOLIC" and obj.sym_H == "t/500"


def test_cumulative_hazard_is_scipys_hermite_spline():
    text = "0.001*t + sin(t)**2"
    obj = HazardObject.expression(text, 50.0, force_numeric=True)
    knots = np.linspace(0.0, 50.0, 2001)
    lam = lambda x: 0.001 * x + math.sin(x) ** 2  # noqa: E731
    hk = np.zeros(2001)
    for i in range(1, 2001):
        hk[i] = hk[i - 1] + integrate.quad(lam, knots[i - 1], knots[i], epsabs=1e-12, epsrel=1e-12, limit=50)[0]
    slopes = 0.001 * knots + np.sin(knots) ** 2
    ref = interpolate.CubicHermiteSpline(knots, hk, slopes)
    t = np.linspace(0.0, 50.0, 777)
    np.testing.assert_allclose(obj.H(t), ref(t), rtol=1e-12, atol=1e-14)
    exact = 0.0005 * t**2 + t / 2 - np.sin(2 * t) / 4
    np.testing.assert_allclose(obj.H(t), exact, rtol=0, atol=1e-8)  # the spline's own error, h**4 small


# A typed rate of c^-4 * 1e-9 t^3 (Weibull shape 4, scale c * (4e9)^(1/4))
# on domains from 4 to 4e9 scales: the equal cells of a long domain held the
# whole curve in one or two cells (the mean life read 73 % long on [0, 1e6],
# and on [0, 1e8] R was refused as rising). Lives against the closed forms,
# to the spline's tolerance.
@pytest.mark.parametrize("T_max", [1e3, 1e5, 1e6, 1e8, 1e12])
@pytest.mark.parametrize("unit", [1.0, 3600.0, 1.0 / 8760.0])
def test_expression_lives_do_not_depend_on_the_domain(T_max, unit):
    eta = 4e9**0.25 * unit
    obj = HazardObject.expression(f"{1e-9 / unit**4!r}*t**3", T_max * unit, force_numeric=True)
    assert obj.mttf == pytest.approx(eta * math.gamma(1.25), rel=1e-6)
    assert obj.b10 == pytest.approx(eta * (-math.log(0.9)) ** 0.25, rel=1e-6)
    assert obj.median == pytest.approx(eta * math.log(2) ** 0.25, rel=1e-6)
    assert obj.R(0.4 * eta) == pytest.approx(math.exp(-(0.4**4)), rel=1e-6)


@pytest.mark.parametrize("rate", ["1e-9*t**3", "2e-12*t**5", "1e-6*t**3 + 1e-8*t**6"])
def test_expression_hazard_is_never_below_zero_in_its_first_cell(rate):
    # A cubic through H(0) = 0 and H at the first knot cannot follow a rate
    # rising as t^3 or steeper from 0: it dipped below 0, and F read -6.2e-17
    # at 1e-3 (1e-9 t^3 on [0, 1e3]), R above 1.
    obj = HazardObject.expression(rate, 1e3, force_numeric=True)
    t = np.concatenate([np.geomspace(1e-9, 0.5, 60), np.linspace(0.5, 2.0, 30)])
    assert np.all(obj.H(t) >= 0.0) and np.all(obj.F(t) >= 0.0) and np.all(obj.R(t) <= 1.0)
    assert np.all(obj.lam(t) >= 0.0) and np.all(obj.f(t) >= 0.0)


def test_expression_hazard_keeps_quadpack_warnings_to_itself():
    # only the integrals' values are used (knots and mean life at tolerances
    # of 1e-12 and 1e-13): QUADPACK's roundoff warning is not the caller's
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        obj = HazardObject.expression("1e-6*t**3 + 1e-8*t**6", 1e3, force_numeric=True)
    # the mean life: scipy's quad of exp(-(1e-6 t^4 / 4 + 1e-8 t^7 / 7))
    assert obj.mttf == pytest.approx(17.069457003, rel=1e-6)


def test_polynomial_expression_hazard():
    obj = HazardObject.expression("3t^2 + 2t", 2.0, force_numeric=True, name="pump")
    t = np.array([0.0, 0.5, 1.25, 2.0])
    np.testing.assert_allclose(obj.H(t), t**3 + t**2, rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(obj.R(t), np.exp(-(t**3 + t**2)), rtol=1e-13)
    assert obj.label() == tx("core.hazard.hazard_model").format("pump")


def test_hazard_infinite_at_zero_is_refused_at_the_knots():
    with pytest.raises(ValueError, match="^" + re.escape(line("core.hazard.t_finite", 0.0, 0.0)) + "$"):
        HazardObject.expression("t**-0.5", 10.0, force_numeric=True)


def test_knot_refusal_reports_both_ranges():
    g = scan_grid(10.0)
    expected = "\n".join(
        [line("core.hazard.t_finite", 5.0, 5.0), line("core.hazard.t", 0.0, g[g < 5.0].max())]
    )
    with pytest.raises(ValueError, match="^" + re.escape(expected) + "$"):
        HazardObject.expression("1/(t-5)", 10.0, force_numeric=True)


def test_negative_hazard_is_refused_by_the_gate():
    g = scan_grid(10.0)
    with pytest.raises(ValueError, match="^" + re.escape(line("core.hazard.t", 0.0, g[g < 5.0].max())) + "$"):
        HazardObject.expression("t - 5", 10.0, force_numeric=True)


@pytest.mark.parametrize("text", ["sqrt(-t)", "sqrt(-t) + 0.001", "sqrt(-t)*t + 1"])
def test_a_hazard_that_is_not_real_is_refused(text):
    # sympy makes sqrt(-t) the imaginary i sqrt(t); its real part 0 once
    # passed as a zero hazard (R = 1). Not real on (0, T_max]: refused.
    g = scan_grid(10.0)
    with pytest.raises(ValueError, match="^" + re.escape(line("core.hazard.t_finite", g[1], 10.0)) + "$"):
        HazardObject.expression(text, 10.0, force_numeric=True)
    _, _, lam_num = hazard.parse_hazard_expression(text)
    assert np.isnan(lam_num(np.array([1.0, 2.0]))).all()


def test_expression_refusals_before_the_knots():
    with pytest.raises(ValueError, match=re.escape(tx("core.hazard.t_max_must_be"))):
        HazardObject.expression("t", float("nan"))
    with pytest.raises(ValueError, match=re.escape(tx("core.hazard.expression_rejected_token_is").format(token="x"))):
        HazardObject.expression("x", 10.0)


def test_child_protocol_and_memory_bound():
    ctx = multiprocessing.get_context("spawn")
    q = ctx.Queue()
    proc = ctx.Process(target=hazard._box_child, args=("exp(sin(t))", 10.0, q))
    proc.start()
    try:
        assert q.get(timeout=120) == ("READY", "")
        with open(f"/proc/{proc.pid}/limits") as f:
            row = next(r for r in f if r.startswith("Max address space"))
        assert row.split()[3] != "unlimited"
        assert q.get(timeout=60) == NUMERIC  # sympy leaves an unevaluated integral
    finally:
        proc.join(60)
        q.close()
