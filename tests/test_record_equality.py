"""Equality of result records across modules: == answers True or False, with
numpy array fields compared as whole values (same shape, equal elements,
NaN equal to nothing) and lists, tuples, dicts and nested records compared
item by item."""
import dataclasses
import math
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).parent / "estimate"))

from vonnik_cases import C, CS, F, FS  # noqa: E402
from warranty_cases import twelve_cohorts  # noqa: E402

import quorvel.estimate.cox as cox  # noqa: E402
import quorvel.estimate.lindhove as lindhove  # noqa: E402
import quorvel.estimate.pellimor as pellimor  # noqa: E402
import quorvel.estimate.probit as probit  # noqa: E402
import quorvel.estimate.vonnik as vonnik  # noqa: E402
import quorvel.estimate.warranty as warranty  # noqa: E402
import quorvel.estimate.wendral as wendral  # noqa: E402

X2 = [[0.1, 1.0], [0.5, 0.3], [0.2, 0.8], [0.9, 0.1], [0.3, 0.6], [0.8, 0.9], [0.7, 0.2], [0.1, 0.4],
      [0.6, 0.5], [0.4, 0.7]]
T = [3.0, 5.0, 6.0, 8.0, 9.0, 11.0, 12.0, 15.0, 17.0, 20.0]
FL = [0, 0, 1, 0, 0, 1, 0, 0, 0, 1]


def _pellimor():
    return pellimor.fit_pellimor([10.0, 20.0, 35.0, 40.0, 60.0, 80.0],
                                 [[1.0, 2.0], [2.0, 1.0], [3.0, 3.5], [4.0, 2.0], [5.0, 6.0], [6.0, 1.0]])


def _probit_factor():
    return probit.fit_probit_factor([1, 2, 3, 4, 1, 2, 3, 4], [20] * 8, [2, 6, 12, 17, 4, 9, 15, 19],
                                    ["a"] * 4 + ["b"] * 4)


def _warranty():
    ships, rets = twelve_cohorts()
    return warranty.analyze_warranty(ships, rets)


# (name, builder, a field that holds a numpy array)
CASES = [
    ("pellimor", _pellimor, "cov"),
    ("cox", lambda: cox.fit_cox(T, FL, X2), "cov"),
    ("wendral", lambda: wendral.fit_wendral([0.0] * 10, T, FL, X2), "cov"),
    ("probit", lambda: probit.fit_probit([1, 2, 3, 4], [10] * 4, [1, 3, 6, 9]), "cov"),
    ("probit factor", _probit_factor, "cov"),
    ("warranty", _warranty, "cov"),
    ("vonnik", lambda: vonnik.fit_vonnik(F, FS, C, CS, use_stress=40.0, mission=1000.0), "cov"),
]


@pytest.fixture(scope="module", params=CASES, ids=[c[0] for c in CASES])
def twin(request):
    _, build, field = request.param
    return build(), build(), field


def test_equal_fits_compare_true_and_a_changed_element_false(twin):
    a, b, field = twin
    assert isinstance(getattr(a, field), np.ndarray)
    assert (a == b) is True and (a != b) is False
    changed = getattr(b, field).copy()
    changed.flat[-1] += 1.0
    c = dataclasses.replace(b, **{field: changed})
    assert (a == c) is False and (a != c) is True
    # same values, another shape
    d = dataclasses.replace(b, **{field: getattr(b, field).reshape(1, -1)})
    assert (a == d) is False


def test_equality_of_scalar_and_list_fields_is_unchanged(twin):
    a, b, _ = twin
    assert (a == dataclasses.replace(b, warnings=list(b.warnings) + ["note"])) is False
    assert (a == dataclasses.replace(b, warnings=list(b.warnings))) is True
    assert a.__eq__(object()) is NotImplemented and (a == None) is False  # noqa: E711
    with pytest.raises(TypeError):
        hash(a)


def test_arrays_nested_in_lists_and_dicts_compare_item_by_item():
    a = _pellimor()
    lists = dataclasses.replace(a, lr_tests=[np.array([1.0, 2.0]), {"m": np.eye(2)}])
    same = dataclasses.replace(a, lr_tests=[np.array([1.0, 2.0]), {"m": np.eye(2)}])
    other = dataclasses.replace(a, lr_tests=[np.array([1.0, 2.0]), {"m": 2 * np.eye(2)}])
    assert (lists == same) is True
    assert (lists == other) is False
    # a matrix given as nested lists equals the array of the same values
    assert (a == dataclasses.replace(a, cov=a.cov.tolist())) is True
    # a list against a tuple stays unequal, as in Python
    assert (a == dataclasses.replace(a, transforms=tuple(a.transforms))) is False


def test_nan_equals_nothing_but_the_same_object_inside_a_container():
    a = _pellimor()
    with_nan = a.cov.copy()
    with_nan[0, 0] = math.nan
    r1 = dataclasses.replace(a, cov=with_nan)
    # a NaN element makes two arrays unequal, even the same array object
    assert (r1 == dataclasses.replace(a, cov=with_nan.copy())) is False
    assert (r1 == dataclasses.replace(r1)) is False
    assert (r1 == r1) is True
    # list items follow Python's container rule: the same NaN object is equal
    nan = math.nan
    assert (dataclasses.replace(a, coefs=[nan]) == dataclasses.replace(a, coefs=[nan])) is True
    assert (dataclasses.replace(a, coefs=[nan]) == dataclasses.replace(a, coefs=[float("nan")])) is False


def test_nested_records_compare_by_their_own_equality():
    t = [700.0, 880.0, 1010.0, 1150.0, 1240.0, 1390.0, 1500.0, 1720.0, 1900.0, 2300.0, 2650.0]
    a, b = lindhove.fit_weibull_3p(t), lindhove.fit_weibull_3p(t)
    assert (a == b) is True
    params = dict(b.model2.params)
    params[next(iter(params))] *= 1.0 + 1e-12
    assert (a == dataclasses.replace(b, model2=dataclasses.replace(b.model2, params=params))) is False
    # a vonnik record: a list of level records, and its array last
    r = vonnik.fit_vonnik(F, FS, C, CS, use_stress=40.0, mission=1000.0)
    levels = [dataclasses.replace(lv) for lv in r.levels]
    levels[0] = dataclasses.replace(levels[0], points=levels[0].points[:-1])
    assert (r == dataclasses.replace(r, levels=levels)) is False


def test_a_field_that_is_nan_in_both_records_is_equal():
    # two stresses: no goodness-of-fit degrees of freedom, gof_p is NaN
    a, b = (probit.fit_probit([1.0, 3.0], [10, 10], [2, 7]) for _ in range(2))
    assert math.isnan(a.gof_p) and math.isnan(b.gof_p) and a.gof_p is not b.gof_p
    assert (a == b) is True and (a != b) is False
    # NaN against a number is still unequal, either way round
    assert (a == dataclasses.replace(b, gof_p=0.5)) is False
    assert (dataclasses.replace(a, gof_p=0.5) == b) is False
    # a NaN inside a container keeps Python's container rule
    assert (dataclasses.replace(a, levels=[math.nan]) == dataclasses.replace(a, levels=[float("nan")])) is False
