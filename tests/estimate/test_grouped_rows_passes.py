"""Every grouped-row fit over many rows: its passes over the rows do not grow
with their number, and its answer stays that of an independent maximisation.

Each search sums one term per row, and the rounding of that sum grows as the
square root of the rows. A search whose tolerance lay below it, or below the
rounding of its own coordinates (the location-scale fits searched in units
of the row width, so that 10^4 thin rows put the estimates thousands of
units from the origin), never met it at some sizes and ran to its iteration
limit, each iteration a pass over the rows: minutes where a tenth of the rows
took a fraction of a second. Passes are counted by the modules' _data_passes
hooks, no clock is read; a guard on processor time fails a fit that runs
away. Timings are in bench/README.md (bench/grouped_rows.py).
"""
import os

import numpy as np
import pytest
from scipy import special

from quorvel.estimate import brastel, exponential, fardune, hestrel, kestrune, nolvace, selvane, warranty

# Under the sanitizers (CI's second run, several times slower) the sizes are a
# tenth: that run is for memory safety.
SCALE = 10 if os.environ.get("QUORVEL_SANITIZE") else 1


def thin_rows(n):
    """n adjacent one-failure rows over 0-1,000 h."""
    width = 1000.0 / n
    return [(i * width, (i + 1) * width, 1, 0) for i in range(n)]


def mixed_rows(n):
    """Three wide rows of many units, n thin one-failure rows (each ending at
    its start plus the width, a rounding away from the next start; a unit
    removed at every seventh) and a last row of units that outlived all."""
    rows = [(0.0, 100.0, 400, 20), (100.0, 200.0, 300, 20), (200.0, 300.0, 250, 20)]
    width = 700.0 / n
    for i in range(n):
        a = 300.0 + i * width
        rows.append((a, a + width, 1, 1 if i % 7 == 0 else 0))
    return rows + [(1000.0, 1100.0, 5, 2000)]


ROWS = {"thin": thin_rows, "mixed": mixed_rows}


def rows_fit(fit):
    return lambda shape, n: fit(ROWS[shape](n))


def warranty_fit(dist):
    """Two cohorts over n service periods, one return a period (thin), or
    with many returns in the first three periods (mixed): n pooled rows."""
    def run(shape, n):
        ships = np.array([3.0 * n, 3.0 * n])
        rets = np.zeros((2, n))
        rets[0, :] = 1.0
        if shape == "mixed":
            rets[0, :3] = [400, 300, 250]
            rets[1, :3] = [100, 100, 100]
            ships += 2000.0
        return warranty.analyze_warranty(ships, rets, dist=dist, n_periods=n)
    return run


# (fit, module counting its passes, shape, n): the fit at n and 10 n rows.
# The sizes are those where the search ran to its limit before (passes at
# n -> 10 n: sev 378 -> 1157, logistic 415 -> 13218, loglogistic some 350 ->
# 32610, gamma some 200 -> over 9974, the warranty's normal 235 -> 166172,
# exponential some 85 -> over 29069 and loglogistic some 250 -> over 37177,
# the last four stopped after 120 s); the others hold as they were.
CASES = {
    "sev": (rows_fit(fardune.fit_sev_grouped), fardune, "thin", 1_000),
    "logistic": (rows_fit(nolvace.fit_logistic_grouped), nolvace, "mixed", 1_000),
    # the loglogistic fit runs the logistic one on the log rows
    "loglogistic": (rows_fit(kestrune.fit_loglogistic_grouped), nolvace, "thin", 3_000),
    "gamma": (rows_fit(brastel.fit_gamma_grouped), brastel, "mixed", 3_000),
    "weibull": (rows_fit(hestrel.fit_weibull_grouped), hestrel, "mixed", 1_000),
    "lognormal": (rows_fit(selvane.fit_lognormal_grouped), selvane, "mixed", 3_000),
    "exponential": (rows_fit(exponential.fit_exponential_grouped), exponential, "mixed", 3_000),
    "warranty-normal": (warranty_fit("normal"), warranty, "thin", 1_000),
    "warranty-exponential": (warranty_fit("exponential"), warranty, "mixed", 3_000),
    "warranty-loglogistic": (warranty_fit("loglogistic"), warranty, "mixed", 3_000),
    "warranty-lognormal": (warranty_fit("lognormal"), warranty, "thin", 3_000),
    # the warranty's Weibull and gamma fits are those of hestrel and brastel
    "warranty-weibull": (warranty_fit("weibull"), hestrel, "mixed", 3_000),
    "warranty-gamma": (warranty_fit("gamma"), brastel, "thin", 3_000),
}


@pytest.mark.parametrize("family", sorted(CASES))
def test_passes_over_grouped_rows_do_not_grow_with_them(family, keyboard_interrupt_after):
    fit, module, shape, n = CASES[family]

    def passes(rows):
        before = module._data_passes()
        with keyboard_interrupt_after(60.0, guard=True):
            fit(shape, rows)
        return module._data_passes() - before

    small, large = passes(n // SCALE), passes(10 * n // SCALE)
    assert 0 < small
    assert large <= 2 * small, (small, large)


def test_the_weibull_search_ends_before_its_limit_on_many_rows():
    # The search's fatol of 1e-12 lay below the rounding of its sum of one
    # term per row, so on 10^4 mixed rows it spent its 400 evaluations and
    # left the point to the polish (470 passes in all, 507 at 10^5).
    before = hestrel._data_passes()
    hestrel.fit_weibull_grouped(mixed_rows(10_000 // SCALE))
    assert hestrel._data_passes() - before < 400


# ---- the location-scale fits on many rows: at the maximum, with its errors ----

def _law(family):
    """F and f of the standard law on the search axis."""
    if family == "sev":
        return (lambda z: -np.expm1(-np.exp(z))), (lambda z: np.exp(z - np.exp(z)))
    return special.expit, (lambda z: special.expit(z) * special.expit(-z))


def _gradient(family, rows, mu, ln_s):
    """The gradient of the binned negative log-likelihood in (mu, ln s),
    written in numpy from the law's density."""
    a, b, d, c = (np.array(col, dtype=float) for col in zip(*rows))
    if family == "loglogistic":
        with np.errstate(divide="ignore"):
            a, b = np.log(a), np.log(b)
    F, f = _law(family)
    s = np.exp(ln_s)
    za, zb = (a - mu) / s, (b - mu) / s
    from_start = ~np.isfinite(za)  # ln 0: F = f = 0 there
    za = np.where(from_start, 0.0, za)
    Fa, fa = np.where(from_start, 0.0, F(za)), np.where(from_start, 0.0, f(za))
    p, q = F(zb) - Fa, 1.0 - F(zb)
    return np.array([np.sum(d * (f(zb) - fa) / p) / s - np.sum(c * f(zb) / q) / s,
                     np.sum(d * (f(zb) * zb - fa * za) / p) - np.sum(c * f(zb) * zb / q)])


def _reference_curvature(family, rows, mu, s):
    """The Hessian in (mu, ln s) from central differences of that gradient
    (steps of 1e-4 of s and of 1e-4 in ln s: their error is some 1e-8)."""
    h = np.empty((2, 2))
    for j, step in enumerate((1e-4 * s, 1e-4)):
        e = np.zeros(2)
        e[j] = step
        up = _gradient(family, rows, mu + e[0], np.log(s) + e[1])
        down = _gradient(family, rows, mu - e[0], np.log(s) - e[1])
        h[:, j] = (up - down) / (2.0 * step)
    return (h + h.T) / 2.0


LS_FITS = {"sev": (fardune.fit_sev_grouped, "sigma"), "logistic": (nolvace.fit_logistic_grouped, "s"),
           "loglogistic": (kestrune.fit_loglogistic_grouped, "s")}


@pytest.mark.parametrize("shape", sorted(ROWS))
@pytest.mark.parametrize("family", sorted(LS_FITS))
def test_many_rows_give_the_maximum_and_its_standard_errors(family, shape):
    # On 3,000 thin rows the covariance's differences, taken with steps of
    # 1e-4 of the row width, lay within the likelihood's rounding: the
    # logistic fit's se_mu came out 37 % low (3.586 against 5.7305), the
    # loglogistic's 5e-5 off.
    fit, scale = LS_FITS[family]
    rows = ROWS[shape](3_000 // SCALE)
    r = fit(rows)
    mu, s = r.mu, getattr(r, scale)
    h = _reference_curvature(family, rows, mu, s)
    cov = np.linalg.inv(h)
    se = np.sqrt(np.diag(cov))
    # Newton's step from the fit's point, independent of the engine, is a
    # small fraction of a standard error.
    step = cov @ _gradient(family, rows, mu, np.log(s))
    assert np.all(np.abs(step) < 1e-3 * se), step / se
    assert r.se_mu == pytest.approx(se[0], rel=2e-5)
    assert getattr(r, "se_" + scale) == pytest.approx(se[1] * s, rel=2e-5)
