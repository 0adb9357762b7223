"""Module overviews: every public module says what it is for, lists its entry
points and the records they return, and shows an example that runs; the
package docstrings list their modules by area. Modules are found by walking
the packages, so a new module is covered without new test code."""
import dataclasses
import doctest
import gc
import importlib
import pkgutil
import re
import warnings

import pytest

import quorvel
import quorvel_core


def public_modules(package):
    """(dotted name, is_package) of every public module under a package."""
    out = []
    for info in pkgutil.walk_packages(package.__path__, package.__name__ + "."):
        if not any(part.startswith("_") for part in info.name.split(".")):
            out.append((info.name, info.ispkg))
    return out


ALL = public_modules(quorvel) + public_modules(quorvel_core)
LEAVES = sorted(name for name, is_pkg in ALL if not is_pkg)
PACKAGES = ["quorvel", "quorvel_core"] + sorted(name for name, is_pkg in ALL if is_pkg)


def section(doc, title):
    """The body of a numpy-style section ("Title" underlined with dashes)."""
    found = re.search(rf"^{re.escape(title)}\n-+\n(.*?)(?=^\S[^\n]*\n-+\n|\Z)", doc, re.S | re.M)
    return found.group(1) if found else None


def listed_names(body):
    """Names at the left margin of a section, comma-separated on their line."""
    return [name.strip() for line in body.splitlines() if line and not line[0].isspace()
            for name in line.split(",")]


def resolve(module, name):
    """The object a listed name stands for: an attribute of the module, or a
    dotted path (module.attribute) anywhere in the package."""
    if "." not in name:
        return getattr(module, name)
    owner, _, attr = name.rpartition(".")
    return getattr(importlib.import_module(owner), attr)


def overview_of(name):
    return importlib.import_module(name).__doc__ or ""


@pytest.mark.parametrize("name", LEAVES)
def test_every_module_has_an_overview(name):
    doc = overview_of(name)
    paragraphs = [p for p in doc.strip().split("\n\n") if p.strip()]
    assert len(paragraphs) >= 2, f"{name}: no summary line and paragraph"
    assert len(paragraphs[0].splitlines()) == 1, f"{name}: the summary is not one line"
    listings = section(doc, "Routine Listings")
    assert listings, f"{name}: no Routine Listings section"
    examples = section(doc, "Examples")
    assert examples and ">>> " in examples, f"{name}: no example"


@pytest.mark.parametrize("name", LEAVES)
def test_listed_names_exist_and_every_record_is_listed(name):
    doc = overview_of(name)
    module = importlib.import_module(name)
    listed = [n for title in ("Routine Listings", "Records") for n in listed_names(section(doc, title) or "")]
    missing = []
    for entry in listed:
        try:
            resolve(module, entry)
        except (AttributeError, ImportError):
            missing.append(entry)
    assert not missing, f"{name} lists names it does not have: {missing}"
    records = [n for n, obj in vars(module).items() if not n.startswith("_") and isinstance(obj, type)
               and dataclasses.is_dataclass(obj) and obj.__module__ == name]
    unlisted = [n for n in records if not re.search(rf"\b{n}\b", doc)]
    assert not unlisted, f"{name}: records missing from its overview: {unlisted}"


EXAMPLES = [name for name in LEAVES if ">>> " in (importlib.import_module(name).__doc__ or "")]


def test_the_example_runner_reports_a_wrong_figure():
    doc = ">>> print(round(0.1 + 0.2, 2))\n0.3\n>>> 1 + 1\n3\n"
    test = doctest.DocTestParser().get_doctest(doc, {}, "sample", None, 0)
    runner = doctest.DocTestRunner(verbose=False)
    runner.run(test, out=lambda text: None)
    assert runner.summarize(verbose=False) == doctest.TestResults(failed=1, attempted=2)


@pytest.mark.parametrize("name", EXAMPLES)
def test_module_example_runs(name):
    # The example runs and closes what it opens: a file or database
    # connection it leaves open warns (ResourceWarning) once the example's
    # names are cleared and collected.
    doc = importlib.import_module(name).__doc__
    test = doctest.DocTestParser().get_doctest(doc, {}, name, None, 0)
    report = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS, verbose=False)
    gc.collect()  # what earlier tests left unreachable is not this example's
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        runner.run(test, out=report.append)  # clears the example's names at its end
        gc.collect()
    assert runner.summarize(verbose=False).failed == 0, "".join(report)
    left_open = [str(w.message) for w in caught if issubclass(w.category, ResourceWarning)]
    assert not left_open, f"{name}: the example leaves open {left_open}"
    for w in caught:
        if not issubclass(w.category, ResourceWarning):
            warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)


WITH_AREAS = ["quorvel", "quorvel.core", "quorvel.estimate"]


@pytest.mark.parametrize("package", PACKAGES)
def test_packages_name_their_modules(package):
    # The three top packages list every module beneath them by area; the
    # smaller ones at least name their own modules.
    doc = importlib.import_module(package).__doc__ or ""
    prefix = package + "."
    if package in WITH_AREAS:
        assert section(doc, "Modules by area"), f"{package}: no modules by area"
        expected = [n for n in LEAVES if n.startswith(prefix)]
    else:
        expected = [n for n, _ in ALL if n.startswith(prefix) and "." not in n[len(prefix):]]
    unnamed = [n for n in expected if not re.search(rf"(?<![\w.]){re.escape(n)}(?![\w])", doc)]
    assert not unnamed, f"{package} does not name {unnamed}"
