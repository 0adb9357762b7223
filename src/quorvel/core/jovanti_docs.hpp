// Signatures and reference docstrings of quorvel.core.jovanti's public names.
#pragma once

namespace jovanti_docs {

// Runtime text: the module init sets it as the class's __doc__. The parameters follow the order of
// input_record's members, and the quoted defaults repeat the values set there, so a change in one
// place needs the same change in the other.
inline constexpr const char* input_class = R"(One life-cycle cost scenario: a fleet, its component's life law and the costs.

Parameters
----------
label : str
    Caption of the scenario (not read by the engine).
model : Durnop
    Life model of the component; its kind must be in `_SUPPORTED`.
m : int
    Machines in the fleet, at least 1.
horizon : float
    Horizon H in hours, finite and > 0 (a float; an int is refused).
policy : str
    "pm" takes the preventive-replacement route; any other value runs to
    failure (default "rtf").
tau : float or None
    Preventive replacement interval, hours, 0 < tau <= H ("pm" only).
c_rep : float
    Cost of one corrective repair (default 0.0).
c_pm : float or None
    Cost of one preventive replacement ("pm" only).
acq : float
    Acquisition cost per machine (default 0.0).
install : float
    Installation cost of the fleet, one amount (default 0.0).
salvage : float
    Salvage value of the fleet at H (default 0.0).
downtime_on : bool
    Include the downtime component (default False).
h_dt : float
    Downtime hours per failure (checked only when downtime is on).
c_dt : float
    Downtime cost per hour (checked only when downtime is on).
spares_on : bool
    Include the spares component (default False).
c_hold : float or None
    Holding cost per spare over the whole horizon.
c_short : float or None
    Shortage cost per unit of demand the stock does not cover.
s_user : int or None
    The user's initial stock; None takes the spares optimiser's cost optimum.
)";

// The entries follow the order of result_record. On the run-to-failure route mu_h and n_fail hold
// the same number; on the preventive route only n_fail has one. For a total of 5680, 4 machines
// and 600 hours, per_machine is 1420 and per_machine_hour about 2.367.
inline constexpr const char* result_class = R"(The answer of `compute_jovanti`.

Parameters
----------
rows : list of CostRow
    ACQ, CM or CM+PM, SPARES, DOWN, SALV, in that order.
total : float
    Gross plus the (negative) salvage row.
gross : float
    The four cost components summed, ((ACQ + CM) + SPARES) + DOWN.
per_machine : float
    total / m.
per_machine_hour : float
    total / (m * H).
curve : list of CurvePoint
    The 41-point cumulative cost curve.
identities : list of Identity
    The identity rows L1, L2, L3, L4, L5, L6, L8, L9.
spares : SparesInfo or None
    The spares cells; None when spares are off.
route : str
    "exact" for the exponential kind, else "renewal-numeric".
policy : str
    The input's policy.
mu_h : float or None
    m * M(H) on the run-to-failure route; None on the preventive route.
n_fail : float
    Expected failures of the fleet over the horizon on the route taken.
pm_row : PMCostRow or None
    The maintenance-table row at tau (preventive route).
i2 : I2Info or None
    Preventive-interval advice (preventive route, run-to-failure rate > 0).
i1_dominant : str or None
    Name of the largest of the four cost components; None unless gross > 0.
gamma_shift : bool
    The model is a three-parameter Weibull.
small_fleet : bool
    Spares on, non-exponential kind and fewer than 10 machines.
w01 : bool
    Salvage above 0 and at least m * acq + install.
w05 : bool
    Gross equals 0.
i3_fires : bool
    Spares on with a blank stock (the optimiser's choice is shown).
i4_fires : bool
    Policy exactly "rtf" and a non-exponential kind.
model_label : str
    The model's display label.
)";

// The shares refer to the gross, not to the total, so the first four add up to 100 within
// rounding. Costs of 4000, 1200, 0 and 480 give about 70.4, 21.1, 0 and 8.5; the salvage share is
// negative and stands apart.
inline constexpr const char* cost_row_class = R"(One component row of the cost table (immutable).

Parameters
----------
name : str
    "ACQ", "CM", "CM+PM", "SPARES", "DOWN" or "SALV".
basis : str
    Trace of how the cost was formed.
engine : str
    Trace of the computation: "plain", a catalogue text, or an em dash when
    the component is off.
cost : float
    The component's cost over the horizon (negative for SALV).
share : float or None
    Percent of the gross; None when the gross is 0.
)";

// Because salvage is credited only at the end, the curve can fall at its last step: a gross of
// 5680 with a salvage of 500 ends at 5180, the total and not the gross.
inline constexpr const char* curve_point_class = R"(One point of the cumulative cost curve (immutable).

Parameters
----------
i : int
    Point index, 0 to 40.
t : float
    Time of the point, hours.
mu : float
    Expected fleet failures in [0, t].
cm : float
    Corrective (or corrective-plus-preventive) cost accrued by t.
down : float
    Downtime cost accrued by t.
spares : float
    Spares cost at t (holding plus expected shortage).
salv : float
    Salvage credited at t (only at the last point).
c : float
    Cumulative life-cycle cost at t.
)";

// The verdict is plain text with two fixed values, and any other text means that the row was
// skipped. Code that looks for failures has to compare with "MISMATCH" and must not treat
// everything other than "==" as one.
inline constexpr const char* identity_class = R"(One row of the identity layer (immutable).

Parameters
----------
id : str
    The identity's code, "L1" to "L9".
verdict : str
    "==", "MISMATCH", or the text saying why the identity does not apply.
note : str
    What the identity states (empty for most skipped rows).
)";

// holding is c_hold times s and shortage is c_short times e_short. For a user's stock, s is the
// very object that was passed in. A stock above the optimiser's table is still priced, from the
// Poisson law, so these cells have no upper limit on s.
inline constexpr const char* spares_info_class = R"(The spares cells of one result (immutable).

Parameters
----------
s : int
    Initial stock level.
s_source : str
    "engine" (the optimiser's cost optimum) or "user".
service : float
    Probability that the fleet's demand over the horizon does not exceed s.
e_short : float
    Expected shortage.
holding : float
    Holding cost of the stock.
shortage : float
    Shortage cost.
cost : float
    holding + shortage: the SPARES component.
)";

// The two rates rest on different spans: rate_tau divides the table row's cost by m * H, while
// rate_rtf has no horizon in it. tau_star is a point of the table's grid, so it is only as fine as
// the step, and advice_fires compares row positions.
inline constexpr const char* i2_info_class = R"(Advice on the preventive interval (immutable).

Parameters
----------
rate_tau : float
    Cost rate of the corrective-plus-preventive arm at tau, per machine-hour.
rate_rtf : float
    Long-run run-to-failure cost rate, c_rep / mean life, per machine-hour.
saving : float
    Percent saving of rate_tau against rate_rtf.
tau_star : float
    Interval of the cheapest row of the maintenance table.
advice_fires : bool
    The cheapest row is not the row at tau.
)";

// Goes to nb::sig, which shows it in place of the generated signature. The parameter name has to
// agree with the name given in the binding, or help would show a keyword that the call does not
// accept.
inline constexpr const char* e_05b_sig = "def e_05b(fieldname: str) -> str";
// The function only builds and returns the text. Inside the engine, checked_field is the caller
// that turns it into a ValueError.
inline constexpr const char* e_05b = R"(The refusal text of a cost field that is not a finite number >= 0.

Parameters
----------
fieldname : str
    Display label of the offending input.

Returns
-------
str
    The catalogue text of "core.jovanti.must_be_a_number" filled with it.
)";

// The annotation says float, but the binding takes any object and converts it only for the test.
inline constexpr const char* finite_sig = "def _finite(v: float) -> float";
// The engine applies the same test in C++ to its own doubles, with the same text, so a value
// refused here would be refused there too.
inline constexpr const char* finite = R"(A component value, checked finite.

Parameters
----------
v : float
    The value.

Returns
-------
float
    v itself when it is finite.

Raises
------
ValueError
    With the text `E_10` when v is NaN or infinite.
)";

// The class names carry their full module path, so they can be resolved from outside the module.
inline constexpr const char* compute_sig =
    "def compute_jovanti(inp: quorvel.core.jovanti.JovantiInput) -> quorvel.core.jovanti.JovantiResult";
// The errors are not collected: the first gate that fails ends the call. Model parameters are
// checked after the fleet, horizon and cost gates, and the spares inputs only after the failure
// arm has been priced, so a bad stock shows up late.
inline constexpr const char* compute = R"(Price the life of a fleet over a horizon: five traced cost rows, roll-up, curve and identities.

Run to failure: the corrective arm is m * M(H) * c_rep with M the renewal
function. Preventive route ("pm"): the corrective-plus-preventive arm is the
maintenance-table row at tau. Spares are priced with the spares optimiser in
cost mode (or at the user's stock), downtime as failures * hours * cost per
hour, salvage as a negative row. Every sum keeps one association, and the
identity layer proves the arithmetic by exact recomputation.

Parameters
----------
inp : JovantiInput
    The scenario.

Returns
-------
JovantiResult
    The rows, gross, total, per-machine figures, spares cells, advice flags,
    the 41-point curve and the identity rows.

Raises
------
ValueError
    For the input gates (texts `E_02` to `E_06`, `E_11`, `e_05b`; a bool is
    no fleet size, amount or interval), a model parameter that is missing or
    outside its law's range, the maintenance table's own refusal, a stock
    level that is not a whole number >= 0 (`E_08_STOCK`), a component, a cost
    per machine-hour or the preventive saving that is not finite (`E_10`: a
    horizon of a few ulps makes the rates per hour pass the largest float),
    and the refusals of the renewal function and of the
    spares optimiser. An interval tau equal to the horizon within rounding is
    priced at the table's own row at tau, which the table's repeated steps
    may have overshot.
AssertionError
    When an identity fails ("<id> MISMATCH") or a check of the spares
    optimiser fails (also under python -O).
)";

// Adjacent literals are joined into one string without a separator, so the space at the end of the
// first piece is needed between the two parameters. The names follow the order of the C++
// declaration of curve.
inline constexpr const char* curve_sig =
    "def _curve(inp: object, model: object, m: int, H: float, acq: float, cm_arm: float, sp_cost: float, "
    "down: float, salv: float, total: float, spares: object, pm_row: object, n_fail: float) -> list";
// compute_jovanti calls this with its own component values, so the last point can repeat the
// engine's sum in the same grouping. A caller who passes other values gets a curve for those
// values.
inline constexpr const char* curve = R"(The 41-point cumulative cost curve of an engine run.

Parameters
----------
inp : JovantiInput
    Reads policy, c_rep, downtime_on, h_dt, c_dt, c_hold, c_short.
model : Durnop
    Life model, for the renewal function (run to failure).
m : int
    Machines in the fleet.
H : float
    Horizon, hours.
acq, cm_arm, sp_cost, down, salv : float
    The engine's component values.
total : float
    The engine's total; not read.
spares : SparesInfo or None
    The spares cells (its stock s).
pm_row : PMCostRow or None
    Not read.
n_fail : float
    Expected fleet failures over the horizon.

Returns
-------
list of CurvePoint
    Points 0 to 40; the last one sums the component values in the roll-up's
    association.
)";

// mu_h may be None here because the preventive route has no renewal value; H, in contrast, is
// always a float.
inline constexpr const char* identities_sig =
    "def _identities(inp: object, model: object, m: int, H: float, mu_h: float | None, cm_arm: float, "
    "pm_row: object, spares: object, rows: list, gross: float, total: float, curve: list, i2: object) -> list";
// Only the first mismatch is named, so a second one appears once the first is gone. The list has
// no L7, so a row's position does not follow from the number in its code.
inline constexpr const char* identities = R"(The identity rows of an engine run, with the stop on the first mismatch.

Parameters
----------
inp : JovantiInput
    Reads policy, spares_on, c_hold, c_short.
model : Durnop
    Life model.
m : int
    Machines in the fleet.
H : float
    Horizon, hours.
mu_h : float or None
    The engine's m * M(H) (run to failure).
cm_arm : float
    The corrective arm's cost.
pm_row : PMCostRow or None
    The maintenance-table row (preventive route).
spares : SparesInfo or None
    The spares cells.
rows : list of CostRow
    The five component rows.
gross, total : float
    The engine's gross and total.
curve : list of CurvePoint
    The curve.
i2 : I2Info or None
    Not read.

Returns
-------
list of Identity
    L1, L2, L3, L4, L5, L6, L8, L9.

Raises
------
AssertionError
    "<id> MISMATCH" for the first row in list order whose verdict is
    "MISMATCH" (also under python -O).
)";

// A general text that names no single identity. Unlike _identities, which stops with an error, a
// routine described by it hands the mismatch back as a verdict, so the caller has to look at it.
inline constexpr const char* identity_routine = R"(One identity row of the life-cycle cost layer, computed afresh.

Returns
-------
Identity
    Its verdict ("==", "MISMATCH" or a skip text) and note; never raises on a
    mismatch.
)";

}  // namespace jovanti_docs
