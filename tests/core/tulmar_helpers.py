"""Shared pieces of the tulmar tests: the loaded standard (a fixture), the
code and text of a refusal and of a warning, the table cells read with the
csv module, and the check of a part's rate against its expected factors."""
import math

import pytest

import predict_data as pdata
from quorvel.core.predict.engine import PredictionError, sig3
from quorvel.core.predict.standards import tulmar
from quorvel.text import tx

K = 8.617e-05


@pytest.fixture(scope="module")
def std():
    return tulmar.load()


def refused(fn, *args):
    with pytest.raises(PredictionError) as e:
        fn(*args)
    return e.value.code, str(e.value)


def named(std, part, *labels):
    """The E-RP-03 text naming fields (by name) or ready labels (strings with a
    blank or a parenthesis)."""
    texts = [lb if ("(" in lb) else tx("rp.part." + lb) for lb in labels]
    fields = texts[0] if len(texts) == 1 else ", ".join(texts[:-1]) + " " + tx("rp.err.and") + " " + texts[-1]
    return "E-RP-03", tx("rp.err.missing_fields").format(ref=part.ref, fields=fields, model=std._model_name(part))


def unusable(std, part, *names):
    """The E-RP-03 text naming typed fields the model cannot compute a finite
    rate from."""
    texts = [tx("rp.part." + n) for n in names]
    fields = texts[0] if len(texts) == 1 else ", ".join(texts[:-1]) + " " + tx("rp.err.and") + " " + texts[-1]
    return "E-RP-03", tx("rp.err.unusable_value").format(ref=part.ref, fields=fields, model=std._model_name(part))


def outside(std, part, name, value, table):
    """The E-RP-03 text of a typed value that lies in no band of a table."""
    return "E-RP-03", tx("rp.err.outside_bands").format(ref=part.ref, field=tx("rp.part." + name),
                                                        value=format(value, "g"), table=table,
                                                        model=std._model_name(part))


def stress_refusal(part, s):
    return "E-RP-01", tx("rp.err.stress_range").format(s=format(s, "g"), ref=part.ref)


def warning(ref, factor):
    return tx("rp.warn.extrapolated").format(ref=ref, factor=factor)


def first_cell(name, key_col, key, col):
    for r in pdata.records(name):
        if r[key_col] == key:
            return r[col]
    raise LookupError(key)


def pie(name, env):
    return tulmar.num(first_cell(name, "environment", env, "pie"))


def piq(name, quality):
    return tulmar.num(first_cell(name, "quality", quality, "piq"))


def check_product(got, factors, warnings=()):
    """got is (λp, factors, chain, warnings); factors the expected pairs."""
    expected = 1.0
    for _, v in factors:
        expected *= v
    assert abs(got[0] - expected) <= math.ulp(expected)
    assert [n for n, _ in got[1]] == [n for n, _ in factors]
    assert all(abs(g - e) <= math.ulp(e) for (_, g), (_, e) in zip(got[1], factors))
    assert got[2] == " × ".join(f"{n} {sig3(v)}" for n, v in got[1])
    assert got[3] == list(warnings)
