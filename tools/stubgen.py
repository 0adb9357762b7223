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
import re
import sys
from pathlib import Path

from nanobind.stubgen import StubGen


# Types of record fields from the record's reference docstring, for the fields
# the binding layer leaves typed typing.Any (records declared with their
# docstring rather than from a C++ struct): "name1, name2 : type phrase" lines
# of its Attributes or Parameters section, the phrase in numpy's docstring
# words ("float or None", "list of (float, float)", "list of StockRow").
_SECTION = re.compile(r"^(Attributes|Parameters)\n-+\n(.*?)(?=^\S[^\n]*\n-+\n|\Z)", re.S | re.M)
_BASIC = {"float": "float", "int": "int", "bool": "bool", "str": "str", "None": "None",
          "list": "list[typing.Any]", "tuple": "tuple[typing.Any, ...]", "dict": "dict[typing.Any, typing.Any]",
          "numpy.ndarray": "numpy.ndarray", "ndarray": "numpy.ndarray"}


def documented_types(doc):
    """{field name: type phrase} of a record's docstring."""
    out = {}
    for section in _SECTION.finditer(doc or ""):
        for line in section.group(2).splitlines():
            if not line or line[0].isspace() or " : " not in line:
                continue
            names, phrase = line.split(" : ", 1)
            phrase = re.sub(r",\s*(default\b.*|optional)$", "", phrase.strip())
            for name in names.split(","):
                out.setdefault(name.strip(), phrase)
    return out


def _split_top(text, sep):
    """text split at sep outside parentheses and brackets."""
    parts, depth, start, i = [], 0, 0, 0
    while i < len(text):
        ch = text[i]
        if ch in "([":
            depth += 1
        elif ch in ")]":
            depth -= 1
        elif depth == 0 and text.startswith(sep, i):
            parts.append(text[start:i])
            i += len(sep)
            start = i
            continue
        i += 1
    parts.append(text[start:])
    return [x.strip() for x in parts]


def phrase_type(phrase, resolve):
    """The annotation (fully qualified type text) a docstring's type phrase
    states, or None where it states none this reader knows. resolve maps a
    record's class name to its dotted name (None if unknown)."""
    phrase = phrase.strip()
    alts = _split_top(phrase, " or ")
    if len(alts) > 1 and len(_split_top(alts[0], ",")) > 1:  # "float, tuple or None"
        alts = _split_top(alts[0], ",") + alts[1:]
    if len(alts) > 1:
        types = [phrase_type(a, resolve) for a in alts]
        return None if None in types else " | ".join(dict.fromkeys(types))
    if phrase.startswith("tuple of ("):  # "tuple of (int, float)": the items one by one
        return phrase_type(phrase[len("tuple of "):], resolve)
    for word, fmt in (("list of ", "list[{}]"), ("tuple of ", "tuple[{}, ...]")):
        if phrase.startswith(word):
            inner = phrase_type(phrase[len(word):], resolve)
            return None if inner is None else fmt.format(inner)
    if phrase.startswith("(") and phrase.endswith(")"):
        items = [phrase_type(x, resolve) for x in _split_top(phrase[1:-1], ",")]
        return "tuple[typing.Any, ...]" if None in items else "tuple[" + ", ".join(items) + "]"
    if phrase.startswith("dict of ") and " to " in phrase:  # "dict of str to float"
        key, value = (phrase_type(x, resolve) for x in phrase[len("dict of "):].split(" to ", 1))
        return None if None in (key, value) else f"dict[{key}, {value}]"
    if phrase in _BASIC:
        return _BASIC[phrase]
    if re.fullmatch(r"[A-Z]\w*", phrase):
        return resolve(phrase)
    if re.fullmatch(r"[a-z_]\w*(\.[a-z_]\w*)*\.[A-Z]\w*", phrase):  # a class by its dotted name
        return phrase
    return None


class _StubGen(StubGen):
    def __init__(self, *args, resolve=None, **kwargs):
        super().__init__(*args, **kwargs)
        self._fields = []  # annotations still to write, one entry per open class
        self._resolve = resolve or (lambda name: None)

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
        documented = documented_types(tp.__doc__)
        resolve = lambda name: self._resolve(name, tp.__module__)  # noqa: E731
        for f in dataclasses.fields(tp):
            names.add(f.name)
            has_default = (f.default is not dataclasses.MISSING
                           or f.default_factory is not dataclasses.MISSING)
            # A field the binding layer gave a type of its own keeps it; the
            # others take the type their docstring states, else typing.Any.
            typed = isinstance(f.type, str) and f.type not in ("typing.Any", "Any")
            if not typed and f.name in documented:
                stated = phrase_type(documented[f.name], resolve)
                if stated is not None:
                    typed, f_type = True, stated
                else:
                    f_type = f.type
            else:
                f_type = f.type
            text = self.simplify_types(f_type) if typed else any_t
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
    public = [(d, p) for d, p in modules if not d.split(".")[-1].startswith("_")]
    # The classes of every module by name, so that a docstring's "list of
    # StockRow" names the record class, first of the record's own module.
    for dotted, _ in public:
        importlib.import_module(dotted)
    classes = {}
    for dotted, mod in sorted(sys.modules.items()):
        if dotted.split(".")[0] not in ("quorvel", "quorvel_core"):
            continue
        for name, obj in vars(mod).items():
            if isinstance(obj, type) and getattr(obj, "__module__", None) == dotted:
                classes.setdefault(name, []).append(dotted)

    def resolve(name, own):
        where = classes.get(name, [])
        if own in where:
            return f"{own}.{name}"
        return f"{where[0]}.{name}" if len(where) == 1 else None

    for dotted, path in public:
        module = importlib.import_module(dotted)
        out = path.with_name(dotted.split(".")[-1] + ".pyi")
        sg = _StubGen(module=module, quiet=True, output_file=out, resolve=resolve)
        sg.put(module)
        out.write_text(sg.get(), encoding="utf-8")
    del quorvel


if __name__ == "__main__":
    main(*sys.argv[1:3])
