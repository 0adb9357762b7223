"""Array arguments in the type stubs: every fitter takes numpy arrays and
pandas Series (the grouped fitters numpy tables and DataFrames), at run time
and for a type checker reading the installed stubs. A script that hands such
arrays to every fitter must type-check and run. The type checker knows a
DataFrame only with pandas-stubs installed (a test dependency); without them
pandas is untyped and every pandas argument passes."""
import ast
import importlib
import inspect
import pkgutil
import re
import subprocess
import sys
from pathlib import Path

import pytest

import quorvel

FITTERS = """
import numpy as np
import pandas as pd  # type: ignore[import-untyped, unused-ignore]  # typed by pandas-stubs when installed

from quorvel.estimate.brastel import fit_gamma_2p, fit_gamma_grouped
from quorvel.estimate.cox import fit_cox, survival_at as cox_survival_at
from quorvel.estimate.exponential import fit_exponential_general, fit_exponential_grouped
from quorvel.estimate.fardune import fit_sev_analysis, fit_sev_grouped
from quorvel.estimate.felgor import fit_felgor
from quorvel.estimate.hestrel import (fit_weibull_2p, fit_weibull_grouped, fit_weibull_grouped_regression,
                                      fit_weibull_lsm, fit_weibull_rank, fit_weibull_sdm)
from quorvel.estimate.kestrune import fit_loglogistic_analysis, fit_loglogistic_grouped
from quorvel.estimate.lindhove import fit_weibull_3p
from quorvel.estimate.mabrick import fit_logistic, fit_loglogistic, fit_sev
from quorvel.estimate.morvick import fit_morvick
from quorvel.estimate.nolvace import fit_logistic_analysis, fit_logistic_grouped
from quorvel.estimate.pellimor import fit_pellimor, predict
from quorvel.estimate.probit import fit_probit, fit_probit_factor
from quorvel.estimate.selvane import fit_lognormal_2p, fit_lognormal_grouped, fit_lognormal_mixed
from quorvel.estimate.tessar import fit_check, fit_tessar, fit_tessar_covariate, fit_tessar_fixed_q
from quorvel.estimate.vonnik import fit_vonnik
from quorvel.estimate.warranty import analyze_warranty
from quorvel.estimate.wendral import fit_wendral
from quorvel.estimate.yelmund import fit_yelmund
from quorvel.estimate.zandrik import analyze_survival, fit_candidates

failures = np.array([1210.0, 1870.0, 2440.0, 2990.0, 3350.0, 4010.0, 4620.0, 5200.0])
censored = np.array([3000.0, 3000.0, 4500.0, 6000.0, 6000.0])
rows = np.array([[0, 1000, 2, 0], [1000, 2000, 4, 1], [2000, 4000, 6, 2], [4000, 6000, 3, 5]], dtype=float)

for series in (False, True):
    f = pd.Series(failures) if series else failures
    c = pd.Series(censored) if series else censored
    fit_weibull_2p(f, c)
    fit_weibull_3p(f, c)
    fit_weibull_lsm(f)
    fit_weibull_rank(f)
    fit_weibull_sdm(pd.Series(np.linspace(500.0, 6000.0, 30)) if series else np.linspace(500.0, 6000.0, 30))
    fit_gamma_2p(f, c)
    fit_lognormal_2p(f, c)
    fit_lognormal_mixed(f, c, np.array([[100.0, 900.0], [500.0, 1500.0]]))
    fit_sev(f, c)
    fit_logistic(f, c)
    fit_loglogistic(f, c)
    fit_sev_analysis(f, c)
    fit_logistic_analysis(f, c)
    fit_loglogistic_analysis(f, c)
    fit_exponential_general(f, c)
    fit_candidates(f, c)
    analyze_survival(f, c)

for grouped in (rows, pd.DataFrame(rows), pd.DataFrame(rows, columns=["start", "end", "failed", "censored"])):
    fit_weibull_grouped(grouped)
    fit_weibull_grouped_regression(grouped)
    fit_gamma_grouped(grouped)
    fit_lognormal_grouped(grouped)
    fit_exponential_grouped(grouped)
    fit_sev_grouped(grouped)
    fit_logistic_grouped(grouped)
    fit_loglogistic_grouped(grouped)

fit_yelmund(np.array([0.0, 500.0, 1000.0, 1500.0, 2000.0]), pd.Series([100, 90, 76, 59, 40]))

hours = np.array([4369.0, 7014.0, 8000.0, 1784.0, 2751.0, 4428.0, 5005.0, 1594.0, 2038.0, 2095.0, 2272.0, 8000.0])
running = np.array([0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1])
bar = np.repeat([6.0, 8.0, 10.0], 4)
duty = np.tile([[0.0], [1.0]], (6, 1))
cox = fit_cox(pd.Series(hours), running, np.column_stack([bar, duty]))
cox_survival_at(cox, np.array([7.0, 1.0]))
fit_wendral(np.zeros(12), hours, pd.Series(running), bar)
failed = running == 0
reg = fit_pellimor(hours[failed], bar[failed], hours[~failed], pd.Series(bar[~failed]), transforms=["log"])
predict(reg, np.array([7.0]), 2000.0)
fit_vonnik(np.array([1411.0, 5652.0, 6703.0, 1431.0, 1584.0, 2593.0, 438.0, 1765.0, 1841.0]),
           pd.Series([85.0] * 3 + [105.0] * 3 + [125.0] * 3), np.full(4, 10000.0), np.full(4, 85.0),
           use_stress=55.0, mission=20000.0)

volts = np.array([200.0, 250.0, 300.0, 350.0, 400.0, 450.0])
tested = np.full(6, 40)
fit_probit(volts, tested, pd.Series([1, 4, 11, 22, 31, 38]), transform="log")
fit_probit_factor(np.concatenate([volts, volts]), np.concatenate([tested, tested]),
                  np.array([1, 4, 11, 22, 31, 38, 0, 2, 6, 14, 25, 33]), np.repeat(["A", "B"], 6), transform="log")

analyze_warranty(pd.Series([1230, 1000, 910, 930]),
                 np.array([[3, 8, 7, 4], [0, 2, 5, 0], [1, 4, 0, 0], [2, 0, 0, 0]]), n_periods=4)

readings = np.array([[0.47, 0.88, 1.25, 1.73], [0.49, 0.95, 1.18, 1.35], [0.46, 0.66, 1.16, 1.48]])
clock = pd.Series([500.0, 1000.0, 1500.0, 2000.0])
fit_felgor(clock, readings, 4.0)
fit_morvick(np.array([500.0, 1000.0, 1500.0, 2000.0]), readings, 4.0)

units = {"C-01": (np.array([1100.0, 2694.0, 5334.0, 8060.0, 8519.0, 8851.0, 9369.0, 9492.0]), 10000.0),
         "C-02": (np.array([1645.0, 4463.0, 5540.0, 8081.0, 9158.0]), 10000.0),
         "C-03": (np.array([2852.0, 5239.0, 6395.0, 7289.0, 8106.0, 8841.0, 8895.0]), 10000.0)}
fit_check(fit_tessar(units), n_hist=200)
fit_tessar_fixed_q(units, 0.5)
fit_tessar_covariate(units, {"C-01": 1.0, "C-02": 2.0, "C-03": 3.0}, "load")
print("every fitter ran")
"""


def estimate_fitters():
    """Every public fit_* and analyze_* function of the estimation modules."""
    names = set()
    for info in pkgutil.walk_packages(quorvel.__path__, "quorvel."):
        if not info.name.startswith("quorvel.estimate.") or info.name.rsplit(".", 1)[1].startswith("_"):
            continue
        module = importlib.import_module(info.name)
        names |= {name for name, obj in vars(module).items()
                  if name.startswith(("fit_", "analyze_")) and getattr(obj, "__module__", None) == info.name}
    return names


def test_the_script_calls_every_fitter():
    called = set(re.findall(r"\b((?:fit|analyze)_\w+)\(", FITTERS))
    missing = estimate_fitters() - called
    assert not missing, f"fitters the typed script does not call: {sorted(missing)}"


def test_numpy_arrays_and_series_pass_the_type_checker_and_run(tmp_path):
    pytest.importorskip("mypy")
    script = tmp_path / "typed_arrays.py"
    script.write_text(FITTERS)
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(script)],
                         capture_output=True, text=True, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, cwd=tmp_path, timeout=600)
    assert run.returncode == 0 and "every fitter ran" in run.stdout, run.stderr


def sequence_annotations(stub_text):
    """(function, parameter, annotation) of every parameter annotated with a
    sequence of reals (or of rows of reals) and no array-like beside it; a
    sequence of rows inside an Iterable is left alone, since an array's rows
    pass an Iterable."""
    out = []
    for node in ast.walk(ast.parse(stub_text)):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            args = node.args.posonlyargs + node.args.args + node.args.kwonlyargs
            for arg in args:
                text = ast.unparse(arg.annotation) if arg.annotation is not None else ""
                bare = text.replace("Iterable[Sequence[float]]", "")
                if re.search(r"Sequence\[(Sequence\[)?float\]", bare) and "ArrayLike" not in text:
                    out.append((node.name, arg.arg, text))
    return out


def test_the_check_finds_a_sequence_of_reals():
    found = sequence_annotations("def f(a: Sequence[float], b: Iterable[Sequence[float]], c: Sequence[str], "
                                 "d: float | Sequence[float], e: ArrayLike | Sequence[Sequence[float]]) -> None: ...")
    assert [arg for _, arg, _ in found] == ["a", "d"]


def test_no_stub_asks_for_a_sequence_of_reals():
    # A numpy array is no Sequence to a type checker, so a parameter typed
    # Sequence[float] refuses the arrays that the call accepts.
    stubs = sorted(Path(quorvel.__file__).parent.rglob("*.pyi"))
    assert stubs
    offenders = [(stub.name, *found) for stub in stubs
                 for found in sequence_annotations(stub.read_text(encoding="utf-8"))]
    assert not offenders, offenders


def test_life_model_parameters_are_typed_as_a_mapping():
    from quorvel.estimate.durnop import Durnop

    stub = (Path(quorvel.__file__).parent / "estimate" / "durnop.pyi").read_text(encoding="utf-8")
    assert re.search(r"^    params: dict\[str, float\]$", stub, re.M)
    assert inspect.signature(Durnop).parameters["params"].annotation == "dict[str, float]"
