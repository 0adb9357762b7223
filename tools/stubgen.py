"""Write a type stub (.pyi) beside every compiled module of the package.

Run at install time (CMake's install step) on the tree being installed:

    python tools/stubgen.py INSTALL_ROOT SOURCE_PACKAGE_DIR

The compiled modules are found under INSTALL_ROOT/quorvel and the package's
Python files under SOURCE_PACKAGE_DIR, joined into one importable package for
the run. Functions and methods come out with the signatures the binding layer
records; result records, which are dataclasses, come out as dataclass
declarations with their fields, defaults and methods.
"""
import dataclasses
import importlib
import importlib.machinery
import sys
from pathlib import Path

from nanobind.stubgen import StubGen


class _StubGen(StubGen):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._fields = []  # annotations still to write, one entry per open class

    def put_type(self, tp, name):
        own = tp.__module__ == self.module.__name__ and (name is None or name == tp.__name__)
        if not (dataclasses.is_dataclass(tp) and own):
            # A plain class that annotates its instance fields gets them
            # declared after its docstring (see apply_pattern).
            annotations = tp.__dict__.get("__annotations__") if own else None
            self._fields.append(annotations if isinstance(annotations, dict) else None)
            try:
                return super().put_type(tp, name)
            finally:
                self._fields.pop()
        any_t = self.bind("typing", "Any")
        dc = self.bind("dataclasses", "dataclass")
        self.write_ln(f"@{dc}")
        self.write_ln(f"class {tp.__name__}:")
        self.depth += 1
        if tp.__doc__ and self.include_docstrings:
            self.put_docstr(tp.__doc__)
            self.write("\n")
        names = set()
        for f in dataclasses.fields(tp):
            names.add(f.name)
            has_default = (f.default is not dataclasses.MISSING
                           or f.default_factory is not dataclasses.MISSING)
            # A field the binding layer gave a type of its own keeps it;
            # the others are typing.Any.
            typed = isinstance(f.type, str) and f.type not in ("typing.Any", "Any")
            text = self.simplify_types(f.type) if typed else any_t
            self.write_ln(f"{f.name}: {text}" + (" = ..." if has_default else ""))
        # Instance attributes a record carries besides its fields (annotated
        # on the class after it was made): declared as fields the constructor
        # does not take, so typed code may read them.
        extra = {k: v for k, v in tp.__dict__.get("__annotations__", {}).items() if k not in names}
        if extra:
            field = self.bind("dataclasses", "field")
            for k, v in extra.items():
                text = v if isinstance(v, str) else self.type_str(v)
                self.write_ln(f"{k}: {text} = {field}(init=False)")
        self.write("\n")
        for k, v in tp.__dict__.items():
            if k.startswith("_") or not callable(v):
                continue
            self.put(v, k, tp)
        self.depth -= 1

    def apply_pattern(self, query, value):
        # The base class asks for the pattern "<class>.__prefix__" right after
        # a class's docstring: the place for its field declarations.
        if value is None and query.endswith(".__prefix__") and self._fields and self._fields[-1]:
            for field, annotation in self._fields[-1].items():
                text = annotation if isinstance(annotation, str) else self.type_str(annotation)
                self.write_ln(f"{field}: {text}")
            self.write("\n")
            self._fields[-1] = None
        return super().apply_pattern(query, value)


def _compiled_modules(root):
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    for path in sorted((root / "quorvel").rglob("*")):
        if path.name.endswith(suffixes):
            rel = path.relative_to(root).parts
            leaf = path.name.split(".")[0]
            yield ".".join(rel[:-1] + (leaf,)), path


def main(install_root, source_package):
    install_root = Path(install_root).resolve()
    source_package = Path(source_package).resolve()
    sys.path.insert(0, str(source_package.parent))
    import quorvel  # the Python files, from the source tree

    # Compiled modules are looked up in the install tree as well.
    def extend(pkg_name, rel):
        pkg = importlib.import_module(pkg_name)
        extra = str(install_root / rel)
        if extra not in pkg.__path__:
            pkg.__path__.insert(0, extra)

    modules = list(_compiled_modules(install_root))
    for dotted, _ in modules:
        parts = dotted.split(".")
        for i in range(1, len(parts)):
            extend(".".join(parts[:i]), Path(*parts[:i]))
    for dotted, path in modules:
        if dotted.split(".")[-1].startswith("_"):
            continue
        module = importlib.import_module(dotted)
        out = path.with_name(dotted.split(".")[-1] + ".pyi")
        sg = _StubGen(module=module, quiet=True, output_file=out)
        sg.put(module)
        out.write_text(sg.get(), encoding="utf-8")
    del quorvel


if __name__ == "__main__":
    main(*sys.argv[1:3])
