"""Every life-data and regression fit of the estimation modules called on
valid data at the edges of the doubles: a time of 1e308, of the largest
double or of the smallest one beside ordinary times, all times huge or all
tiny, times of 1e-300 mixed with times of 1e300, and covariates or stresses
of the same kinds. Each call answers with finite estimates, standard errors
and log-likelihood, or refuses with a text of the catalogue: no estimate
past the doubles (an infinite scale, a log-likelihood of -inf, a shape 1/s
of a subnormal s) comes back as an answer, and a NaN stands only beside a
caution that explains it."""
import dataclasses
import functools
import math
import re
import sys

import numpy as np
import pytest

from quorvel.estimate import (brastel, cox, exponential, fardune, hestrel, kestrune, lindhove, mabrick, nolvace,
                              pellimor, probit, selvane, vonnik, warranty, wendral, yelmund)
from quorvel.text import TEXTS

DBL_MAX = sys.float_info.max
BASE = [1870.0, 2440.0, 2990.0, 3350.0, 4100.0, 5200.0]

# (failures, suspensions)
TIMES = {
    "1e308 beside ordinary, with suspensions": ([1e308, 1870.0, 2440.0, 2990.0, 3350.0], [3000.0, 4500.0]),
    "1e308 beside ordinary": ([1e308] + BASE, []),
    "largest double beside ordinary": ([DBL_MAX] + BASE, []),
    "largest double beside ordinary, with a suspension": ([DBL_MAX] + BASE, [3000.0]),
    "smallest double beside ordinary": ([5e-324] + BASE, []),
    "smallest double beside ordinary, with a suspension": ([5e-324] + BASE, [3000.0]),
    "suspension at 1e308": (BASE, [1e308]),
    "suspension at the largest double": (BASE, [DBL_MAX]),
    "suspension at the smallest double": (BASE, [5e-324]),
    "all huge": ([t * 1e304 for t in BASE], [4e307]),
    "all near the largest double": ([DBL_MAX, DBL_MAX * 0.9, DBL_MAX * 0.8, DBL_MAX * 0.7], []),
    "all tiny": ([t * 1e-310 for t in BASE], [4e-307]),
    "all subnormal": ([5e-324, 1e-323, 1.5e-323, 2e-323, 3e-323], []),
    "1e-300 mixed with 1e300": ([1e-300, 1e300, 2e-300, 2e300, 3e-300, 3e300], []),
    "1e-300 mixed with 1e300, with suspensions": ([1e-300, 1e300, 2e-300, 2e300], [5e-300, 5e300]),
    # a shape near 0.01 with a scale near 1e308: se of the scale past the doubles
    "one huge beside many orders smaller": ([5e306, 1e252, 2e252, 3e252, 4e252], []),
}


def _rows(failures, censored):
    """Inspection rows: one failure in each interval between the sorted
    distinct failure times, a suspension at each censored time."""
    edges = [0.0] + sorted(set(failures))
    rows = [(a, b, failures.count(b), 0) for a, b in zip(edges, edges[1:])]
    return rows + [(0.0, x, 0, 1) for x in censored]


ROWS = {name: _rows(*data) for name, data in TIMES.items()}
ROWS.update({
    "row to 1e308": [(0, 100, 3, 0), (100, 1e308, 2, 1)],
    "rows to the largest double": [(0, 100, 3, 0), (100, DBL_MAX, 2, 1), (DBL_MAX * 0.5, DBL_MAX, 1, 0)],
    "rows below the normal doubles": [(0, 1e-310, 2, 0), (1e-310, 3e-310, 3, 1), (3e-310, 5e-310, 1, 1)],
    "removal at the smallest double": [(0, 100, 3, 0), (100, 200, 7, 1), (200, 400, 9, 2), (0, 5e-324, 0, 1)],
})

LIFE_FITS = {
    "brastel.fit_gamma_2p": brastel.fit_gamma_2p,
    "hestrel.fit_weibull_2p": hestrel.fit_weibull_2p,
    "selvane.fit_lognormal_2p": selvane.fit_lognormal_2p,
    "selvane.fit_lognormal_mixed": lambda f, c: selvane.fit_lognormal_mixed(f, c, [(1000.0, 2000.0)]),
    "mabrick.fit_sev": mabrick.fit_sev,
    "mabrick.fit_logistic": mabrick.fit_logistic,
    "mabrick.fit_loglogistic": mabrick.fit_loglogistic,
    "fardune.fit_sev_analysis": fardune.fit_sev_analysis,
    "nolvace.fit_logistic_analysis": nolvace.fit_logistic_analysis,
    "kestrune.fit_loglogistic_analysis": kestrune.fit_loglogistic_analysis,
    "lindhove.fit_weibull_3p": lindhove.fit_weibull_3p,
    "exponential.fit_exponential_general": exponential.fit_exponential_general,
    "hestrel.fit_weibull_lsm": lambda f, c: hestrel.fit_weibull_lsm(f),
    "hestrel.fit_weibull_rank": lambda f, c: hestrel.fit_weibull_rank(f),
}
GROUPED_FITS = {
    "brastel.fit_gamma_grouped": brastel.fit_gamma_grouped,
    "hestrel.fit_weibull_grouped": hestrel.fit_weibull_grouped,
    "hestrel.fit_weibull_grouped_regression": hestrel.fit_weibull_grouped_regression,
    "selvane.fit_lognormal_grouped": selvane.fit_lognormal_grouped,
    "fardune.fit_sev_grouped": fardune.fit_sev_grouped,
    "nolvace.fit_logistic_grouped": nolvace.fit_logistic_grouped,
    "kestrune.fit_loglogistic_grouped": kestrune.fit_loglogistic_grouped,
    "exponential.fit_exponential_grouped": exponential.fit_exponential_grouped,
}

# ---- the covariate and stress regressions ----
T10 = [41.0, 55.5, 63.0, 70.2, 77.9, 84.1, 90.0, 96.4, 103.3, 118.0]
X2 = [[320.0, 6.0], [350.0, 9.0], [380.0, 12.0], [410.0, 6.0], [320.0, 9.0], [350.0, 12.0], [380.0, 6.0],
      [410.0, 9.0], [320.0, 12.0], [350.0, 6.0]]
FLAGS = [0, 1, 0, 0, 1, 0, 0, 1, 0, 0]
VONNIK_T = [900.0, 1400.0, 2100.0, 2600.0, 400.0, 700.0, 1100.0, 1500.0, 200.0, 330.0, 480.0]
VONNIK_S = [85.0] * 4 + [105.0] * 4 + [125.0] * 3
DOSES = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]


def _hostile_values(v):
    """The values v with one replaced by 1e308, by the largest double or by
    the smallest one, all scaled by 1e300 or by 1e-300, and scaled by 1e300
    and 1e-300 in turn."""
    return {"one 1e308": [1e308] + v[1:], "one largest double": [DBL_MAX] + v[1:],
            "one smallest double": [5e-324] + v[1:], "all x 1e300": [x * 1e300 for x in v],
            "all x 1e-300": [x * 1e-300 for x in v],
            "1e-300 mixed with 1e300": [x * (1e300 if i % 2 else 1e-300) for i, x in enumerate(v)]}


def _hostile_rows(rows):
    out = {}
    for label, col in _hostile_values([r[0] for r in rows]).items():
        out[label] = [[col[i]] + list(r[1:]) for i, r in enumerate(rows)]
    return out


REGRESSIONS = {}
for dist in ("weibull", "lognormal"):
    for label, t in _hostile_values(T10).items():
        REGRESSIONS[f"pellimor.fit_pellimor {dist}, times {label}"] = functools.partial(
            pellimor.fit_pellimor, t, X2, dist=dist)
    for label, x in _hostile_rows(X2).items():
        REGRESSIONS[f"pellimor.fit_pellimor {dist}, covariate {label}"] = functools.partial(
            pellimor.fit_pellimor, T10, x, dist=dist)
    for model in ("arrhenius", "power"):
        for label, t in _hostile_values(VONNIK_T).items():
            REGRESSIONS[f"vonnik.fit_vonnik {dist} {model}, times {label}"] = functools.partial(
                vonnik.fit_vonnik, t, VONNIK_S, model=model, dist=dist, use_stress=40.0, mission=1000.0)
        for label, s in _hostile_values(VONNIK_S).items():
            REGRESSIONS[f"vonnik.fit_vonnik {dist} {model}, stresses {label}"] = functools.partial(
                vonnik.fit_vonnik, VONNIK_T, s, model=model, dist=dist, use_stress=40.0, mission=1000.0)
for label, x in _hostile_rows(X2).items():
    REGRESSIONS[f"cox.fit_cox, covariate {label}"] = functools.partial(cox.fit_cox, T10, FLAGS, x)
    REGRESSIONS[f"wendral.fit_wendral, covariate {label}"] = functools.partial(
        wendral.fit_wendral, [0.0] * 10, T10, FLAGS, x)
for label, s in _hostile_values(DOSES).items():
    for link in ("probit", "logit"):
        for transform in ("linear", "log"):
            REGRESSIONS[f"probit.fit_probit {link} {transform}, stresses {label}"] = functools.partial(
                probit.fit_probit, s, [20] * 6, [1, 3, 7, 12, 16, 19], link=link, transform=transform)
for label, t in _hostile_values([100.0, 200.0, 300.0, 400.0, 500.0]).items():
    REGRESSIONS[f"yelmund.fit_yelmund, times {label}"] = functools.partial(
        yelmund.fit_yelmund, sorted(t), [100, 90, 75, 55, 30])
for label, t in _hostile_values([120.0, 340.0, 510.0, 790.0, 1200.0, 1500.0, 2300.0]).items():
    REGRESSIONS[f"exponential.fit_exponential_general, times {label}"] = functools.partial(
        exponential.fit_exponential_general, t)
for dist in ("weibull", "lognormal", "gamma", "loglogistic", "exponential"):
    for label, n in (("1e300", 1e300), ("1e15", 1e15)):
        REGRESSIONS[f"warranty.analyze_warranty {dist}, shipments of {label}"] = functools.partial(
            warranty.analyze_warranty, [n, n], [[2, 3], [4]], dist=dist)

# Errors other than ValueError that a Part names for these calls, with a
# catalogue text: the Weibull regressions' mean life past the doubles.
NAMED = {"hestrel.fit_weibull_lsm": OverflowError, "hestrel.fit_weibull_rank": OverflowError,
         "hestrel.fit_weibull_grouped_regression": OverflowError}


@functools.cache
def _catalogue():
    """One pattern per template of the estimation modules' refusals, its
    fields matching any text (templates that are little more than their
    fields, labels such as "{:g}: {:g}", are left out: they would match any
    text)."""
    out = []
    for key, text in TEXTS["en"].items():
        parts = re.split(r"\{[^{}]*\}", text)
        if key.startswith("estimate.") and len("".join(parts).strip()) >= 12:
            out.append(re.compile("(?s)" + "(.+?)".join(re.escape(p) for p in parts)))
    return out


def _is_catalogue_text(text):
    return any(p.fullmatch(text) for p in _catalogue())


# Figures a record may hold past the doubles: a bound at its limit (a
# factor exp(z se) past the largest double), an open end of an interval, a
# mean life that the law makes infinite, the far quantiles of a ladder.
BOUND = re.compile(r"(\bci\b|ci\[|_lo\b|_hi\b|lower|upper|use_ladder|intervals|mttf|r_band)")
# Figures the Parts store as NaN whatever the data: the lognormal fits'
# model shape, the mixed fit's unbiased spread.
STORED_NAN = re.compile(r"(lognormal.*\.shape$|s_unbiased$)")
# Figures a caution may leave NaN: standard errors, a covariance that cannot
# be held, and the bounds made from them.
EXPLAINED_NAN = re.compile(r"(\.se_|\.cov|cov_|\bci\b|ci\[)")


def _figures(obj, path, out, seen):
    if isinstance(obj, bool) or obj is None or isinstance(obj, str):
        return
    if isinstance(obj, (float, np.floating)):
        out.append((path, float(obj)))
        return
    if isinstance(obj, (int, np.integer)) or id(obj) in seen:
        return
    seen.add(id(obj))
    if dataclasses.is_dataclass(obj):
        kind = getattr(obj, "kind", "")
        for f in dataclasses.fields(obj):
            _figures(getattr(obj, f.name), f"{path}{'<' + kind + '>' if kind else ''}.{f.name}", out, seen)
    elif isinstance(obj, dict):
        for k, v in obj.items():
            _figures(v, f"{path}[{k!r}]", out, seen)
    elif isinstance(obj, (list, tuple, np.ndarray)):
        for i, v in enumerate(obj):
            _figures(v, f"{path}[{i}]", out, seen)


def _warnings(obj, seen=None):
    """Every caution text the record or a record inside it carries."""
    seen = set() if seen is None else seen
    if id(obj) in seen or not dataclasses.is_dataclass(obj):
        return []
    seen.add(id(obj))
    out = list(getattr(obj, "warnings", []) or [])
    for f in dataclasses.fields(obj):
        v = getattr(obj, f.name)
        for item in v if isinstance(v, (list, tuple)) else [v]:
            out += _warnings(item, seen)
    return out


def _judge(name, call):
    try:
        result = call()
    except ValueError as e:
        assert _is_catalogue_text(str(e)), f"{name}: refused with a text not of the catalogue: {e}"
        return
    except OverflowError as e:
        assert NAMED.get(name.split(",")[0].split(" ")[0]) is OverflowError and _is_catalogue_text(str(e)), \
            f"{name}: {type(e).__name__}: {e}"
        return
    cautioned = bool(_warnings(result))
    figures = []
    _figures(result, "r", figures, set())
    wrong = []
    for path, v in figures:
        if math.isfinite(v):
            continue
        if math.isnan(v) and (STORED_NAN.search(path) or (cautioned and EXPLAINED_NAN.search(path))):
            continue
        if math.isinf(v) and BOUND.search(path) and not re.search(r"\.(params|loglik)\b|\.se_", path):
            continue
        wrong.append((path, v))
    assert not wrong, f"{name}: answered with figures past the doubles: {wrong[:6]}"


@pytest.mark.parametrize("data", list(TIMES), ids=list(TIMES))
@pytest.mark.parametrize("fit", list(LIFE_FITS))
def test_life_fits_answer_finitely_or_refuse(fit, data):
    f, c = TIMES[data]
    _judge(fit, lambda: LIFE_FITS[fit](list(f), list(c) or None))


@pytest.mark.parametrize("data", list(ROWS), ids=list(ROWS))
@pytest.mark.parametrize("fit", list(GROUPED_FITS))
def test_grouped_fits_answer_finitely_or_refuse(fit, data):
    _judge(fit, lambda: GROUPED_FITS[fit](ROWS[data]))


@pytest.mark.parametrize("case", list(REGRESSIONS))
def test_regressions_answer_finitely_or_refuse(case):
    _judge(case, REGRESSIONS[case])


@pytest.mark.parametrize("text, ours", [
    ("The gamma fit needs at least 2 failure times.", True),
    ("Interval row 3: the failed and censored counts must be finite and not negative.", True),
    ("SVD did not converge in Linear Least Squares", False),
    ("math domain error", False),
])
def test_the_catalogue_text_check(text, ours):
    assert _is_catalogue_text(text) == ours
