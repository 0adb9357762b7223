"""The public surface of every compiled module: reference docstrings, real
signatures and installed type stubs, so that help(), IDE completion and type
checkers work. Modules are found by walking the package, so a new module is
covered without new test code."""
import ast
import dataclasses
import importlib
import importlib.machinery
import inspect
import pkgutil
import re
import subprocess
import sys
from pathlib import Path

import pytest

import quorvel

ROOT = Path(__file__).resolve().parents[1]


def compiled_modules():
    names = []
    for info in pkgutil.walk_packages(quorvel.__path__, "quorvel."):
        spec = importlib.util.find_spec(info.name)
        if spec and isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
            if not info.name.rsplit(".", 1)[1].startswith("_"):
                names.append(info.name)
    return sorted(names)


MODULES = compiled_modules()


def own_public(module):
    """Public names a module defines itself (re-exports are checked where they
    are defined), with the public methods of its record classes."""
    out = []
    for name in dir(module):
        if name.startswith("_"):
            continue
        obj = getattr(module, name)
        if getattr(obj, "__module__", None) != module.__name__ or not callable(obj):
            continue
        out.append((name, obj))
        if isinstance(obj, type):
            for attr, member in vars(obj).items():
                if not attr.startswith("_") and callable(member):
                    out.append((f"{name}.{attr}", member))
    return out


def doc_of(obj):
    sig = getattr(obj, "__nb_signature__", None)
    if isinstance(sig, tuple):  # a compiled function: its own text, without the signature line
        return sig[0][1] or ""
    return inspect.getdoc(obj) or ""


CASES = [(m, name, obj) for m in MODULES for name, obj in own_public(importlib.import_module(m))]


def test_modules_are_found():
    assert "quorvel.estimate.durnop" in MODULES and "quorvel.core.sorvane" in MODULES


@pytest.mark.parametrize("module,name,obj", CASES, ids=[f"{m}.{n}" for m, n, _ in CASES])
def test_public_names_have_reference_docstrings_and_signatures(module, name, obj):
    doc = doc_of(obj)
    lines = [ln for ln in doc.strip().splitlines() if ln.strip()]
    assert len(lines) >= 3, f"{module}.{name}: a one-line or empty docstring"
    sig = inspect.signature(obj)
    is_record = isinstance(obj, type) and dataclasses.is_dataclass(obj)
    takes_args = [p for p in sig.parameters.values() if p.name != "self"]
    if takes_args and is_record:
        assert "Parameters\n" in doc or "Attributes\n" in doc, f"{module}.{name}: fields not described"
    elif takes_args and not isinstance(obj, type):
        assert "Parameters\n" in doc, f"{module}.{name}: no Parameters section"
    if not isinstance(obj, type):
        assert "Returns\n" in doc or "Yields\n" in doc, f"{module}.{name}: no Returns section"
        assert "object" not in str(sig), f"{module}.{name}: untyped signature {sig}"


def _untyped(text):
    """The parts of a signature text typed as bare `object`: its return and
    its parameters (a mypy user gets no help from either)."""
    head = text.split(":\n", 1)[0] if text.startswith("def ") else text
    out = []
    if re.search(r"->\s*object\s*(:|$)", head):
        out.append("return")
    out += re.findall(r"(\w+): object\b", head)
    return out


@pytest.mark.parametrize("module,name,obj", CASES, ids=[f"{m}.{n}" for m, n, _ in CASES])
def test_signatures_name_real_types(module, name, obj):
    # inspect shows no annotation for `object`, so the check reads the text
    # the binding records: prumel.evaluate once returned `object`, and the
    # location-scale fitters had no annotation at all.
    sig = getattr(obj, "__nb_signature__", None)
    if not isinstance(sig, tuple):
        return
    for entry in sig:
        assert _untyped(entry[0]) == [], f"{module}.{name}: untyped in {entry[0].splitlines()[0]}"


def test_bound_methods_drop_self():
    from quorvel.estimate.durnop import Durnop

    model = Durnop("weibull", {"beta": 2.0, "eta": 100.0}, 2.0)
    assert list(inspect.signature(model.b_life).parameters) == ["q"]
    assert list(inspect.signature(Durnop.b_life).parameters) == ["self", "q"]


def test_signatures_carry_defaults():
    from quorvel.estimate.durnop import ppcc_critical
    from quorvel.estimate.hestrel import fit_weibull_2p

    params = inspect.signature(ppcc_critical).parameters
    assert params["sims"].default == 2000 and params["seed"].default == 20260807
    assert inspect.signature(fit_weibull_2p).parameters["ci"].default == 0.95


@pytest.mark.parametrize("module", MODULES)
def test_stub_installed_with_every_public_name(module):
    mod = importlib.import_module(module)
    stub = Path(mod.__file__).with_name(module.rsplit(".", 1)[1] + ".pyi")
    assert stub.is_file(), f"no stub for {module}"
    text = stub.read_text(encoding="utf-8")
    for name, _ in own_public(mod):
        if "." not in name:
            assert f"def {name}(" in text or f"class {name}" in text, f"{name} missing from {stub.name}"
    assert (Path(quorvel.__file__).parent / "py.typed").is_file()


def documented_attributes(doc):
    """Names listed in the "Attributes" section of a numpy-style docstring."""
    section = re.search(r"^Attributes\n-+\n(.*?)(?=^\S[^\n]*\n-+\n|\Z)", doc, re.S | re.M)
    names = []
    for line in section.group(1).splitlines() if section else []:
        if line and not line[0].isspace():
            names += [n.strip() for n in line.split(" : ")[0].split(",")]
    return names


@pytest.mark.parametrize("module", MODULES)
def test_stub_declares_every_documented_attribute(module):
    # A class whose instances get their fields at run time still needs them in
    # its stub, or a type checker refuses every read of them.
    mod = importlib.import_module(module)
    stub = ast.parse(Path(mod.__file__).with_name(module.rsplit(".", 1)[1] + ".pyi").read_text(encoding="utf-8"))
    classes = {node.name: node for node in stub.body if isinstance(node, ast.ClassDef)}
    for name, obj in own_public(mod):
        if "." in name or not isinstance(obj, type) or name not in classes:
            continue
        declared = {n.target.id for n in classes[name].body if isinstance(n, ast.AnnAssign)}
        declared |= {n.name for n in classes[name].body if isinstance(n, ast.FunctionDef)}
        declared |= {t.id for n in classes[name].body if isinstance(n, ast.Assign) for t in n.targets}
        missing = [a for a in documented_attributes(inspect.getdoc(obj) or "") if a not in declared]
        assert not missing, f"{name} of {module}: {missing} not declared in the stub"


@pytest.mark.python_only
def test_type_checker_accepts_the_worked_examples():
    pytest.importorskip("mypy")
    scripts = sorted(str(p) for p in (ROOT / "examples").glob("*.py"))
    assert str(ROOT / "examples" / "quickstart.py") in scripts
    run = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", *scripts],
                         capture_output=True, text=True, cwd=ROOT)
    assert run.returncode == 0, run.stdout + run.stderr


TYPED_USE = """
from quorvel.core.oxbrin import simulate_ram
from quorvel.core.prumel import Block, Series, evaluate
from quorvel.estimate.durnop import Durnop
from quorvel.estimate.fardune import fit_sev_grouped
from quorvel.estimate.kestrune import fit_loglogistic_analysis
from quorvel.estimate.nolvace import fit_logistic_analysis

law = Durnop(kind="exponential", params={"lambda": 0.001}, shape=1.0)
root = Series([Block("A", law), Block("B", law)])
r: float = evaluate(root, 100.0).r_mission
a: float = simulate_ram(root, 100.0, 100, id_of=lambda n: 1).avail_mean
m: float = fit_sev_grouped([(0, 10, 3, 0), (10, 20, 2, 0)]).mu + fit_logistic_analysis([1.0, 2.0, 3.0]).s
s: float = fit_loglogistic_analysis([1.0, 2.0, 3.0]).se_mu
"""


def type_check(tmp_path, name, text):
    """mypy's run on a script of the given text (skipped without mypy)."""
    pytest.importorskip("mypy")
    script = tmp_path / name
    script.write_text(text)
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", str(script)],
                          capture_output=True, text=True, cwd=tmp_path)


@pytest.mark.python_only
def test_type_checker_reads_the_results_of_the_diagram_and_location_scale_functions(tmp_path):
    # evaluate and simulate_ram once returned `object`: mypy refused res.r_mission.
    run = type_check(tmp_path, "typed_use.py", TYPED_USE)
    assert run.returncode == 0, run.stdout + run.stderr



MISTYPED = """
from quorvel.core.crendal import optimize_spares
from quorvel.core.oxbrin import simulate_ram
from quorvel.core.prumel import Block, KofN, Standby
from quorvel.core.quillet import stage_chain
from quorvel.estimate.durnop import Durnop
from quorvel.estimate.fardune import fit_sev_grouped

law = Durnop(kind="exponential", params={"lambda": 0.001}, shape=1.0)
Block(1, law)  # wrong: a name is a str
Block("A", law, template=2)  # wrong: a template is a str or None
KofN(2.5, [Block("A", law)])  # wrong: k is an int
Standby([Block("A", law)], switch_r="0.9")  # wrong: switch_r is a float
Durnop(kind="weibull", params={"beta": "2"}, shape=2.0)  # wrong: params are numbers
n: str = fit_sev_grouped([(0, 10, 3, 0), (10, 20, 2, 0)]).n_units  # wrong: a count is an int
spares = optimize_spares(law, 4, 2000.0, "target", target=0.9)
stock: str = spares.s_upper  # wrong: a stock level is an int
costs: float = simulate_ram(Block("A", law), 100.0, 100, id_of=lambda n: 1).cost_components  # wrong: a dict or None
chain: list[str] = stage_chain(3, 100.0, 0.2, 50.0, 8760.0).grid_t  # wrong: times are floats
"""


@pytest.mark.python_only
def test_type_checker_refuses_record_fields_of_the_wrong_type(tmp_path):
    # Record and diagram fields were typed Any in the stubs, so Block(1, "x")
    # type-checked, and so did misuse of result fields declared with their
    # docstring; each marked line must now be an error, and only those.
    run = type_check(tmp_path, "mistyped.py", MISTYPED)
    wrong = {i for i, line in enumerate(MISTYPED.splitlines(), 1) if "# wrong" in line}
    flagged = {int(m) for m in re.findall(r"^mistyped\.py:(\d+): error", run.stdout, re.M)}
    assert flagged == wrong, run.stdout + run.stderr


# ---- record fields hold what their stub says ----

def _stub_field_types(module):
    """{class name: {field: annotation}} of a module's stub, the annotations
    evaluated in the stub's own imports."""
    mod = importlib.import_module(module)
    tree = ast.parse(Path(mod.__file__).with_name(module.rsplit(".", 1)[1] + ".pyi").read_text(encoding="utf-8"))
    ns = dict(vars(mod))
    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            exec(compile(ast.Module([node], []), "<stub>", "exec"), ns)  # the stub's own import lines
    out = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            out[node.name] = {n.target.id: eval(ast.unparse(n.annotation), ns)  # noqa: S307 - the stub's own text
                              for n in node.body if isinstance(n, ast.AnnAssign) and isinstance(n.target, ast.Name)}
    return out


def _conforms(value, tp):
    """Whether value is of the annotation tp, as a type checker reads it (an
    int where a float is expected, as PEP 484 allows)."""
    import numbers
    import types
    import typing

    if tp is typing.Any or tp is object:
        return True
    if tp is None or tp is type(None):
        return value is None
    origin, args = typing.get_origin(tp), typing.get_args(tp)
    if origin in (typing.Union, types.UnionType):
        return any(_conforms(value, a) for a in args)
    if tp is float:
        return isinstance(value, numbers.Real)
    if tp is int:
        return isinstance(value, numbers.Integral)
    if origin is list:
        return isinstance(value, list) and all(_conforms(x, args[0]) for x in value)
    if origin is tuple:
        if not isinstance(value, tuple):
            return False
        if len(args) == 2 and args[1] is Ellipsis:
            return all(_conforms(x, args[0]) for x in value)
        return len(value) == len(args) and all(_conforms(x, a) for x, a in zip(value, args))
    if origin is dict:
        return isinstance(value, dict) and all(_conforms(k, args[0]) and _conforms(v, args[1])
                                               for k, v in value.items())
    if origin is not None:
        return isinstance(value, origin)
    return not isinstance(tp, type) or isinstance(value, tp)


def _records_in(value, out, depth=0):
    if depth > 4:
        return
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        out.append(value)
        for f in dataclasses.fields(value):
            _records_in(getattr(value, f.name), out, depth + 1)
    elif isinstance(value, (list, tuple)):
        for x in value[:50]:
            _records_in(x, out, depth + 1)
    elif isinstance(value, dict):
        for x in list(value.values())[:50]:
            _records_in(x, out, depth + 1)


@pytest.mark.parametrize("module", MODULES)
def test_record_fields_hold_the_types_their_stubs_state(module):
    # Every record field is typed in the stub (from the record's C++ member or
    # its reference docstring); the records that working calls of the
    # module's functions return must hold values of those types, or a type
    # checker would refuse correct code.
    sys.path.insert(0, str(ROOT / "tests"))
    import hostile_walk

    _model, _funcs, _classes, found, _records = hostile_walk.working_calls(module)
    records = []
    for _params, _args, result in found.values():
        _records_in(result, records)
    stubs = _stub_field_types(module)
    wrong = []
    for rec in records:
        cls = type(rec)
        if cls.__module__ not in MODULES:
            continue  # a record of one of the package's Python modules, typed in its own source
        types_ = stubs.get(cls.__name__) if cls.__module__ == module else _stub_field_types(cls.__module__).get(
            cls.__name__)
        for f in dataclasses.fields(rec):
            tp = (types_ or {}).get(f.name)
            if tp is not None and not _conforms(getattr(rec, f.name), tp):
                wrong.append(f"{cls.__module__}.{cls.__name__}.{f.name}: {tp} holds {getattr(rec, f.name)!r:.80}")
    assert not wrong, "\n".join(sorted(set(wrong)))


@pytest.mark.parametrize("module", MODULES)
def test_result_fields_are_typed_in_the_stubs(module):
    # A field typed Any lets any misuse pass a type checker; fields that hold
    # a caller's own object (a life law, a free slot) are the exceptions.
    allowed = {"model", "bayes", "pivot", "upper", "lower"}
    untyped = [f"{cls}.{field}" for cls, fields in _stub_field_types(module).items() for field, tp in fields.items()
               if tp is __import__("typing").Any and not field.startswith("_") and field not in allowed]
    assert not untyped, untyped
