"""The README a newcomer reads first: how long the first commands take, a
"Where to start" table whose modules and scripts exist, and one place that
says what the engine does not ship. The Makefile says what its silent build
step is doing."""
import importlib
import re
from pathlib import Path

import pytest

pytestmark = pytest.mark.python_only

ROOT = Path(__file__).resolve().parents[1]
README = (ROOT / "README.md").read_text(encoding="utf-8")


def section(title):
    found = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## |\Z)", README, re.S | re.M)
    assert found, f"README has no section {title!r}"
    return found.group(1)


def table_rows(text):
    rows = [[cell.strip() for cell in line.strip().strip("|").split("|")]
            for line in text.splitlines() if line.startswith("|")]
    return [row for row in rows[2:]]  # past the header and its rule


def modules_of(cell):
    """Dotted module names of a table cell; `.name` continues the package of
    the full name before it."""
    names, package = [], ""
    for ref in re.findall(r"`([\w.]+)`", cell):
        if ref.startswith("."):
            ref = package + ref
        names.append(ref)
        package = ref.rsplit(".", 1)[0]
    return names


def test_modules_of_expands_relative_names():
    assert modules_of("`quorvel.estimate.hestrel`, `.selvane`; `quorvel.core.prumel`") == [
        "quorvel.estimate.hestrel", "quorvel.estimate.selvane", "quorvel.core.prumel"]


def test_where_to_start_names_real_modules_and_scripts():
    rows = table_rows(section("Where to start"))
    assert len(rows) >= 10
    for task, modules, examples in rows:
        names = modules_of(modules)
        assert names, f"{task}: no module"
        for name in names:
            importlib.import_module(name)
        scripts = re.findall(r"`(examples/[\w.]+)`", examples)
        assert scripts, f"{task}: no example"
        assert all((ROOT / s).is_file() for s in scripts), f"{task}: {scripts}"


def test_readme_says_how_long_the_first_demo_and_the_tests_take():
    assert re.search(r"first `make demo`[^.]{0,60}takes\s+about [\w\s]+minute", README)
    assert re.search(r"`make test` then takes about \w+ minutes", README)


def test_what_is_not_shipped_is_said_in_one_place():
    text = " ".join(section("What it does not do (yet)").split())
    assert "handbook's own tables are not shipped" in text
    assert "stand-ins" in text and "not the handbook's published data" in text
    assert "catalogue texts are not shipped" in text and "the application supplies its catalogue" in text


def test_the_build_step_says_what_it_is_doing_before_it_goes_quiet():
    makefile = (ROOT / "Makefile").read_text(encoding="utf-8")
    recipe = re.search(r"^\$\(VENV\)/\.installed:.*?\n((?:\t.*\n)+)", makefile, re.M).group(1)
    steps = recipe.splitlines()
    install = next(i for i, line in enumerate(steps) if "pip install" in line or "$(PIP) install" in line)
    assert any("echo" in line and "building the C++ extension" in line for line in steps[:install])
