"""One rule for grouped rows across the six families' grouped fits: a row
open at its end (start, inf) holds failures known only to have outlived its
start, and no unit can be removed unfailed at an infinite end; the row
readers of the Weibull, lognormal and gamma fits answer malformed input in
the engine's words."""
import math
import re

import numpy as np
import pytest
from scipy import optimize, stats

from quorvel.estimate import brastel, fardune, hestrel, kestrune, nolvace, selvane
from quorvel.text import tx

INF = math.inf
OPEN = [(0, 100, 3, 0), (100, 200, 5, 1), (200, 400, 4, 0), (400, INF, 3, 0)]


def model_of(fit):
    return getattr(fit, "model", fit)


FITS = {
    "weibull": (hestrel.fit_weibull_grouped, "hestrel"),
    "lognormal": (selvane.fit_lognormal_grouped, "selvane"),
    "gamma": (brastel.fit_gamma_grouped, "brastel"),
    "sev": (fardune.fit_sev_grouped, "durnop"),
    "logistic": (nolvace.fit_logistic_grouped, "durnop"),
    "loglogistic": (kestrune.fit_loglogistic_grouped, "durnop"),
}


# Independent references: the binned likelihood with scipy's laws, an open
# row adding d ln S(start), maximised from several starts.
def law_of(name):
    return {
        "weibull": lambda p: stats.weibull_min(p[0], scale=p[1]),
        "lognormal": lambda p: stats.lognorm(p[1], scale=math.exp(p[0])),
        "gamma": lambda p: stats.gamma(p[0], scale=p[1]),
    }[name]


def ref_loglik(name, params, rows):
    law = law_of(name)(params)
    ll = 0.0
    for a, b, d, c in rows:
        if d:
            ll += d * (law.logsf(a) if math.isinf(b) else math.log(law.cdf(b) - law.cdf(a)))
        if c:
            ll += c * law.logsf(b)
    return ll


def ref_fit(name, rows):
    def negll(v):
        p = (v[0], math.exp(v[1])) if name == "lognormal" else tuple(np.exp(v))
        with np.errstate(all="ignore"):
            val = -ref_loglik(name, p, rows)
        return val if np.isfinite(val) else 1e12
    starts = [(math.log(200.0), 0.0), (1.0, 0.0)] if name == "lognormal" else [(0.0, math.log(200.0)),
                                                                                (0.7, math.log(150.0))]
    best = min((optimize.minimize(negll, x0, method="Nelder-Mead",
                                  options={"xatol": 1e-12, "fatol": 1e-13, "maxiter": 20000}) for x0 in starts),
               key=lambda r: r.fun)
    return -best.fun


@pytest.mark.parametrize("name", ["weibull", "lognormal", "gamma"])
def test_an_open_last_bin_is_fitted_at_the_maximum(name):
    # It was refused by these three fits while the other three took it.
    fit, _ = FITS[name]
    m = model_of(fit(OPEN))
    assert m.loglik == pytest.approx(ref_fit(name, OPEN), rel=1e-9)
    params = list(m.params.values())
    assert ref_loglik(name, params, OPEN) == pytest.approx(m.loglik, rel=1e-9)
    assert (m.n_units, m.r_failures) == (16, 15)
    # the open row adds what a removal at its start would: the same units as
    # suspensions at 400 give the same likelihood function
    same = [r for r in OPEN[:-1]] + [(200, 400, 0, 3)]
    assert ref_loglik(name, params, same) == pytest.approx(m.loglik, rel=1e-12)


@pytest.mark.parametrize("name", FITS)
def test_units_removed_at_an_infinite_end_are_refused_by_key(name):
    # The other three families ran into the likelihood's wall and said that
    # the search did not converge.
    fit, mod = FITS[name]
    rows = OPEN[:-1] + [(400, INF, 3, 2)]
    with pytest.raises(ValueError, match="^" + re.escape(tx(f"estimate.{mod}.interval_row_open_end_removed").format(4))
                       + "$"):
        fit(rows)
    # the open row itself is taken by every family
    assert math.isfinite(model_of(fit(OPEN)).loglik)


@pytest.mark.parametrize("name", ["weibull", "lognormal", "gamma"])
def test_row_readers_answer_in_the_engines_words(name):
    fit, mod = FITS[name]
    good = (0, 100, 3, 0)
    for rows, length in (([good, (100, 200, 2)], 3), ([good, (100, 200, 2, 0, 0)], 5)):
        with pytest.raises(ValueError, match="^" + re.escape(tx(f"estimate.{mod}.interval_row_needs_four")
                                                             .format(2, length)) + "$"):
            fit(rows)
    # not an iterable of rows: a TypeError naming the argument (it was
    # "'float' object is not iterable" / "cannot unpack non-iterable float")
    for bad in (float("nan"), 5, None):
        with pytest.raises(TypeError, match="^intervals must be an iterable of rows"):
            fit(bad)
    with pytest.raises(TypeError, match="^interval row 1 must be a sequence"):
        fit([1.0, 2.0])
    # a count beyond the double range is a count that is not finite (it was
    # "int too large to convert to float")
    with pytest.raises(ValueError, match="^Interval row 1: "):
        fit([(0, 100, 10 ** 400, 0), (100, 200, 3, 0)])
