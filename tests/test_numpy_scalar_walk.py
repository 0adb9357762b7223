"""numpy scalars are the numbers they hold, in every module: each public
callable of each extension module is called from the hostile walk's working
call with one numeric argument at a time (a number, or every number inside a
list, tuple or mapping argument) given as numpy scalars, and again with the
Python numbers those scalars hold (numpy's `.item()`). Both calls must end
alike: both return, or both raise the same error class. A numpy integer or
floating scalar refused where the int or float it holds is taken (or the other
way round) is the fault this walk finds; numpy's bool is compared with
Python's bool the same way."""

from __future__ import annotations

import math
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).parent))
import hostile_walk  # noqa: E402

SCALAR_KINDS = (np.float64, np.float32, np.int64, np.uint32, np.int16)
NESTED_KINDS = (np.float64, np.float32, np.int64)


def _is_number(x):
    return isinstance(x, (int, float)) and not isinstance(x, (bool, np.generic))


def _fits(kind, x):
    """kind holds x as a number of its own kind: any finite or not real for a
    floating kind, a whole number in range for an integer kind."""
    if np.issubdtype(kind, np.floating):
        return True
    info = np.iinfo(kind)
    return math.isfinite(x) and float(x).is_integer() and info.min <= x <= info.max


def _leaves(x, depth=0):
    if _is_number(x):
        yield x
    elif depth < 4 and type(x) in (list, tuple):
        for y in x:
            yield from _leaves(y, depth + 1)
    elif depth < 4 and type(x) is dict:
        for y in x.values():
            yield from _leaves(y, depth + 1)


def _as(x, kind, depth=0):
    if _is_number(x):
        return kind(x)
    if depth < 4 and type(x) in (list, tuple):
        return type(x)(_as(y, kind, depth + 1) for y in x)
    if depth < 4 and type(x) is dict:
        return {k: _as(v, kind, depth + 1) for k, v in x.items()}
    return x


def _plain(x, depth=0):
    if isinstance(x, np.generic):
        return x.item()
    if depth < 4 and type(x) in (list, tuple):
        return type(x)(_plain(y, depth + 1) for y in x)
    if depth < 4 and type(x) is dict:
        return {k: _plain(v, depth + 1) for k, v in x.items()}
    return x


def _substitutes(value):
    """(label, numpy form) of a baseline argument value."""
    if isinstance(value, bool):
        return [("bool_", np.bool_(value))]
    if _is_number(value):
        return [(k.__name__, k(value)) for k in SCALAR_KINDS if _fits(k, value)]
    leaves = list(_leaves(value))
    if not leaves:
        return []
    return [(f"<{k.__name__}>", _as(value, k)) for k in NESTED_KINDS if all(_fits(k, x) for x in leaves)]


def _ending(fn):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fn()
    except Exception as e:  # noqa: BLE001 - the class of the ending is compared
        return type(e)
    return None


def _calls(modname):
    """(label, params, base args, fn, pre) of every public callable of the
    module with a working call: functions, constructors and methods."""
    model, funcs, classes, found, records = hostile_walk.working_calls(modname)
    out = []
    for name, fn in funcs:
        if name in found and found[name][2] is not hostile_walk.FAILED:
            params, base, _res = found[name]
            out.append((f"{modname}.{name}", params, base, fn, ()))
    for cname, cls in classes:
        inst = next((r for r in records if type(r) is cls), None)
        init = vars(cls).get("__init__")
        if not hasattr(cls, "__dataclass_fields__") and hasattr(init, "__nb_signature__"):
            iparams = hostile_walk._params(init) or []
            ibase, made = hostile_walk._baseline(cls, iparams, model, records=records)
            if made is not hostile_walk.FAILED:
                out.append((f"{modname}.{cname}", iparams, ibase, cls, ()))
                inst = inst if inst is not None else made
        if inst is None:
            continue
        for attr in sorted(vars(cls)):
            if attr.startswith("_") or type(vars(cls)[attr]).__name__ != "nb_method":
                continue
            meth = getattr(cls, attr)
            params = hostile_walk._params(meth)
            if params is None:
                continue
            base, res = hostile_walk._baseline(meth, params, model, pre=(inst,), records=records)
            if res is not hostile_walk.FAILED:
                out.append((f"{modname}.{cname}.{attr}", params, base, meth, (inst,)))
    # symbolic certification runs in a child process per call: off, as the
    # hostile walk keeps it for every call not about it
    out = [(label, params, {**base, "sym_mode": "off"} if any(p[0] == "sym_mode" for p in params) else base, fn, pre)
           for label, params, base, fn, pre in out]
    return [c for c in out if hostile_walk._public(c[0])]


@pytest.mark.parametrize("module", hostile_walk.extension_modules())
def test_numpy_scalars_end_as_the_numbers_they_hold(module, monkeypatch):
    if module == "quorvel.core.hazard":
        import quorvel.core.hazard as hazard

        # the working calls certify in a child process: short boxes keep them to seconds
        monkeypatch.setattr(hazard, "SYM_BOX_SECONDS", 0.5)
    differ = []
    for label, params, base, fn, pre in _calls(module):
        for pname, _d, _k in params:
            if pname not in base:
                continue
            for kind, np_value in _substitutes(base[pname]):
                py_value = _plain(np_value)

                def call(v, pname=pname, params=params, base=base, fn=fn, pre=pre):
                    return hostile_walk._call(fn, params, {**base, pname: v}, pre)

                got, want = _ending(lambda: call(np_value)), _ending(lambda: call(py_value))
                if got is not want:
                    differ.append(f"{label}({pname}={kind}): numpy {got.__name__ if got else 'returned'}, "
                                  f"Python {want.__name__ if want else 'returned'}")
    assert not differ, "\n".join(differ)
