// Signatures and reference docstrings of quorvel.core.crendal's public names.
#pragma once

namespace crendal_docs {

// Holds the text that Python shows for the crendal module: class docstrings, which module init
// sets as __doc__, and pairs of signature and docstring, which it passes to m.def. The constants
// point at string literals, which live as long as the loaded module, and inline lets several
// source files include them. The signatures are written by hand, so a change to an argument or
// default in the bindings must be repeated here.
inline constexpr const char* stock_row_class = R"(One stock level of the spares table (immutable).

Parameters
----------
s : int
    The stock level; the row at index s of a table holds stock level s.
service : float
    P(N <= s), the probability that the fleet's demand over the horizon does
    not exceed the stock.
e_short : float
    E[max(N - s, 0)], the expected shortage in units.
cost : float
    c_hold * s + c_short * e_short in cost mode; NaN in target mode.
)";

// There is no status for a failed identity, since a failed check raises instead of returning a
// card. An exponential model in target mode with a chosen stock of 0 gives four rows, K1, K2, K4
// and K5, each "holds"; a capped run of another kind has K1 and K2 "skipped".
inline constexpr const char* identity_row_class = R"(One line of the spares verification card (immutable).

Parameters
----------
name : str
    "K1", "K2", "K4", "K5" or "K7".
text : str
    The filled catalogue text stating the identity or why it was skipped.
status : str
    "holds" or "skipped".
)";

// Test capped or s_star before reading achieved, which describes a different row when no stock was
// chosen. As an example of the cost split, c_hold 2 at s_star 3 gives a holding part of 6, c_short
// 50 with an expected shortage of 0.1 gives 5, and cost_star is 11.
inline constexpr const char* spares_result_class = R"(The answer of `optimize_spares`.

Parameters
----------
mode : str
    "target" or "cost", as passed.
model_kind : str
    The life model's kind.
model_label : str
    The life model's display label.
m : int
    The fleet size as passed.
horizon : float
    The protected horizon, hours.
mu : float
    Mean demand over the horizon, m * M(horizon).
demand_exact : bool
    True for the exponential kind, whose Poisson demand is exact.
small_fleet : bool
    Not exact and fewer than 10 machines: caution on the approximation.
gamma_shift : bool
    The model is a three-parameter Weibull ("lindhove").
target : float or None
    The target as passed (unchecked in cost mode).
c_hold, c_short : float or None
    The costs as passed (unchecked in target mode).
rows : list of StockRow
    Stock levels 0 to `s_upper`.
s_upper : int
    The last stock level tabled.
s_star : int or None
    The chosen stock; None only in a capped target run.
achieved : float
    Service level of `s_star` (of `s_upper` when capped).
e_short_star : float or None
    Expected shortage at `s_star`; None when capped.
cost_star, hold_star, short_star : float or None
    Cost, holding part and shortage part at `s_star` in cost mode
    (hold_star + short_star == cost_star); None in target mode.
capped : bool
    Target mode: no tabled stock reaches the target.
tie_fired : bool
    Cost mode: the cost slope at `s_star` is exactly 0 (s_star and s_star + 1
    cost the same; the smaller is chosen).
k7_implied : float or None
    Cost mode: the implied service target max(0, 1 - c_hold / c_short).
identities : list of IdentityRow
    The verification card.
)";

// This replaces the signature nanobind would generate, which could show the arguments just as
// plain objects. The bare * mirrors nb::kw_only() in the binding, and the None defaults mirror its
// nb::none() values.
inline constexpr const char* optimize_spares_sig =
    "def optimize_spares(model: quorvel.estimate.durnop.Durnop, m: int, horizon: float, mode: str, *, "
    "target: float | None = None, c_hold: float | None = None, c_short: float | None = None) "
    "-> quorvel.core.crendal.SparesResult";
// In cost mode, going from s to s + 1 adds c_hold and saves c_short * P(N > s), so the cost stops
// falling at the smallest s with P(N <= s) >= 1 - c_hold / c_short. With costs 1 and 20 that level
// is 0.95; for a mean demand of 2 the service is 0.9473 at stock 4 and 0.9834 at stock 5, so 5 is
// chosen. Equality at s is the tie that tie_fired reports.
inline constexpr const char* optimize_spares = R"(Size an initial stock of spares for a fleet over a horizon with no resupply.

The fleet's demand is Poisson with mean m * M(horizon), M the renewal function
of the model (exact for the exponential kind, an approximation otherwise).
Every stock level from 0 up to two levels past the larger of the target and
the 0.9999 service level (at most `HARD_CAP`) is tabled; the table is checked
against its identities and the optimum read from it. The checks compare their
two sides within the error bounds of how each is computed: the rounding of
the sums, and the errors of the Poisson tail values, which far in the tail
reach thousands of ulps (`K5_KAPPA` multiplies that bound).

Parameters
----------
model : Durnop
    Life model of the component; its kind must be in `_SUPPORTED`.
m : int
    Machines in the fleet, at least 1 (a float is refused).
horizon : float
    Protected horizon, > 0, in the model's time unit (hours).
mode : str
    "target": the smallest stock whose service level reaches `target`;
    "cost": the stock of least c_hold * s + c_short * E[shortage].
target : float, optional
    Service-level target strictly between 0 and 1 (target mode).
c_hold : float, optional
    Cost of holding one spare over the horizon (cost mode, > 0).
c_short : float, optional
    Cost of one unit of expected shortage (cost mode, > 0).

Returns
-------
SparesResult
    The table, the optimum and the verification card.

Raises
------
ValueError
    For an unsupported kind, a fleet size, horizon, target or cost out of
    range (a bool is none of them), an unknown mode, a model parameter that
    is missing or outside its law's range, a mean demand outside [0, 2^52]
    (beyond it the shortages of whole stocks no longer differ in doubles),
    each with its catalogue text; a refusal of the renewal function; and in
    cost mode when the cost still falls at the cap.
AssertionError
    When a check of the table or of the optimum fails (also under python -O).
)";

inline constexpr const char* sf_sig = "def _sf(dist: object, s: float) -> float";
// The inequality is strict, so this is the complement of a row's service: for Poisson demand of
// mean 2, P(N > 1) is 0.5940 and the service at stock 1 is 0.4060.
inline constexpr const char* sf = R"(The demand tail P(N > s), 1.0 below stock 0.

Parameters
----------
dist : object
    Any distribution with a survival-function method `sf` (a scipy frozen
    law included); not consulted when s < 0.
s : float
    Stock level.

Returns
-------
float
    1.0 for s < 0, else float(dist.sf(s)).
)";

inline constexpr const char* e_short_sig = "def _e_short(dist: object, mu: float, s: float) -> float";
// For Poisson demand of mean 2 and s = 1 the tails are 0.8647 at 0 and 0.5940 at 1, so the
// shortage is 2 * 0.8647 - 1 * 0.5940 = 1.1353. The mean is passed separately because only sf is
// asked of dist.
inline constexpr const char* e_short = R"(Expected shortage of stock s: mu * _sf(dist, s - 1) - s * _sf(dist, s).

Parameters
----------
dist : object
    Demand distribution with an `sf` method.
mu : float
    Its mean.
s : float
    Stock level.

Returns
-------
float
    The expected shortage; mu at s = 0.
)";

inline constexpr const char* identity_rows_sig =
    "def _identity_rows(mode: str, exact: bool, rows: list, s_star: int | None, target: float | None, "
    "implied: float | None, capped: bool, implied_raw: float | None = None) -> list";
// Both forms of the implied target are needed to tell a clamped 0 from a positive one: implied
// supplies the printed percentage, implied_raw selects the text. Without implied_raw the
// percentage text is used, even for an implied target of 0.
inline constexpr const char* identity_rows = R"(The verification card of a finished spares run.

Parameters
----------
mode : str
    "target" or "cost".
exact : bool
    Whether the demand mean is exact (exponential kind).
rows : list of StockRow
    The table.
s_star : int or None
    The chosen stock.
target : float or None
    The target (target mode).
implied : float or None
    The clamped implied target (cost mode).
capped : bool
    Whether the target run was capped.
implied_raw : float or None
    The unclamped implied target 1 - c_hold / c_short.

Returns
-------
list of IdentityRow
    K1 (target mode), K2, K4, K5 and K7 (cost mode), in that order.
)";

}  // namespace crendal_docs
