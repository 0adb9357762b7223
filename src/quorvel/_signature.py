"""Signatures of the engine's compiled functions for ``inspect.signature``.

The binding layer gives every compiled function and method a
``__signature__`` attribute that calls :func:`signature_of`, which reads the
signature text the binding library records for the function
(``__nb_signature__``) and builds an :class:`inspect.Signature` with the real
parameter names, kinds and default values.
"""
import ast
import inspect
import re

_PLACEHOLDER = re.compile(r"\\(\d+)")
_PLAIN = {"float": float, "int": int, "str": str, "bool": bool, "list": list, "tuple": tuple,
          "dict": dict, "None": None}


class _Shown:
    """A default value known only by its text."""

    __slots__ = ("text",)

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


def _annotation(node):
    if node is None:
        return inspect.Parameter.empty
    text = ast.unparse(node)
    if text in ("object", "object | None"):
        # An untyped argument: the function converts and checks it itself.
        return inspect.Parameter.empty
    return _PLAIN.get(text, text)


def _default(node, defaults):
    if isinstance(node, ast.Name) and node.id.startswith("_qd_"):
        return defaults[int(node.id[4:])]
    text = ast.unparse(node)
    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError):
        return _Shown(text)


def signature_of(func, bound=False):
    """Return the :class:`inspect.Signature` of a compiled function.

    Parameters
    ----------
    func : callable
        A compiled function or method (it has ``__nb_signature__``).
    bound : bool
        True for a method bound to an instance: the first parameter is left out.

    Returns
    -------
    inspect.Signature

    Raises
    ------
    ValueError
        When the function has several overloads, so no single signature.
    """
    entries = func.__nb_signature__
    if len(entries) != 1:
        raise ValueError(f"no single signature for overloaded function {func!r}")
    text, _doc, defaults = entries[0]
    defaults = defaults or ()
    tree = ast.parse(_PLACEHOLDER.sub(lambda m: f"_qd_{m.group(1)}", text) + ": pass")
    fn = tree.body[0]
    a = fn.args
    P = inspect.Parameter
    params = []
    positional = [(arg, P.POSITIONAL_ONLY) for arg in a.posonlyargs] + [(arg, P.POSITIONAL_OR_KEYWORD)
                                                                         for arg in a.args]
    first_default = len(positional) - len(a.defaults)
    for i, (arg, kind) in enumerate(positional):
        default = _default(a.defaults[i - first_default], defaults) if i >= first_default else P.empty
        params.append(P(arg.arg, kind, default=default, annotation=_annotation(arg.annotation)))
    if a.vararg is not None:
        params.append(P(a.vararg.arg, P.VAR_POSITIONAL, annotation=_annotation(a.vararg.annotation)))
    for arg, node in zip(a.kwonlyargs, a.kw_defaults):
        default = P.empty if node is None else _default(node, defaults)
        params.append(P(arg.arg, P.KEYWORD_ONLY, default=default, annotation=_annotation(arg.annotation)))
    if a.kwarg is not None:
        params.append(P(a.kwarg.arg, P.VAR_KEYWORD, annotation=_annotation(a.kwarg.annotation)))
    if bound and params and params[0].kind in (P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD):
        params = params[1:]
    return inspect.Signature(params, return_annotation=_annotation(fn.returns))
