// Overview docstrings of the compiled modules under quorvel.core (see
// module_docs.hpp), and the lookup by dotted name.
#include <cstring>

#include "bind/module_docs.hpp"

namespace qb {
namespace overviews {

// The header's extern declaration gives this const array external linkage and hides its length
// from other files, so the null entry must stay last. The texts are raw strings: the \n in the
// parts-list example stays a backslash and an n for Python to interpret, and a text must not
// contain the closing delimiter. Printed results are fixed text and must be updated by hand when a
// calculation changes. The first example can be checked so: the failure times sum to 11570,
// fifteen survivors add 75000, and 5 / 86570 gives 5.776e-05 per hour.
const Entry kCore[] = {
    {"quorvel.core.sorvane", R"doc(Constant failure rate: estimates with chi-square limits and the tests that check it.

The constant-rate (exponential) law is the first assumption of many
reliability figures. The module estimates the rate from complete failure
times, from a test stopped at a fixed time (type I) or at the r-th failure
(type II), each with two-sided chi-square limits on the rate and the mean
life; tests the assumption with an equal-interval chi-square test; and, for
one repairable unit, tests for a trend in its failures (Laplace and the
power-law test) with the power-law growth fit and its current MTBF. Times
are in hours.

Routine Listings
----------------
complete_data, time_censored, failure_censored
    The rate and its limits for complete, time-stopped or failure-stopped tests.
chi_square_gof
    Equal-interval chi-square test of a constant rate.
repairable_unit
    Trend tests and power-law fit of one repairable unit.

Records
-------
ExponentialFit
    Rate, mean life and their chi-square limits.
GofResult
    The intervals, chi-square statistic, critical value and verdict.
RepairableFit
    Trend test statistics and p-values, power-law shape and MTBFs.

Examples
--------
>>> from quorvel.core.sorvane import time_censored
>>> fit = time_censored([620, 1400, 2100, 3300, 4150], n_units=20, test_time=5000.0)
>>> print(f"{fit.lam:.3e} per hour, 95% limits {fit.lam_lower:.3e} to {fit.lam_upper:.3e}")
5.776e-05 per hour, 95% limits 1.875e-05 to 1.348e-04
>>> print(f"MTTF {fit.mttf:.0f} h")
MTTF 17314 h
)doc"},

    {"quorvel.core.hazard", R"doc(Hazard models: life laws given by their hazard rate, checked before use.

A life law can be stated by its hazard rate lambda(t): a named family with
its parameters, a mixture, a hand-typed expression such as a bathtub curve,
a piecewise or tabulated rate, or the failure intensity of a repairable
unit. Every law is declared on a domain [0, T_max] and passes a validity
gate before it is used; an expression is read against a whitelist (never
run as code) and its closed-form cumulative hazard is certified in a
time-boxed child process. Systems of polynomial hazard rates in series or
parallel are solved exactly. Times are in the law's own unit, hours by
default.

Routine Listings
----------------
HazardObject
    The law: constructors named, expression, piecewise, tabulated and
    repairable_intensity; reliability, hazard and B-life methods.
solve_hazard_system
    Exact series or parallel system of polynomial hazard rates.
parse_poly, poly_eval, poly_text, integrate_poly
    Exact polynomial hazard rates.
parse_hazard_expression, normalize_expression, expression_tag
    Reading and certifying a typed hazard expression.

Records
-------
HazardSystem
    The system's hazard, mean life, B10 and median.

Examples
--------
>>> from quorvel.core.hazard import HazardObject
>>> law = HazardObject.named("weibull", {"beta": 2.2, "eta": 5000.0}, 20000.0, name="bearing")
>>> print(f"R(1000 h) {law.reliability(1000.0):.5f}, B10 {law.b10:.0f} h, median {law.median:.0f} h")
R(1000 h) 0.97143, B10 1798 h, median 4233 h
)doc"},

    {"quorvel.core.prumel", R"doc(Reliability block diagrams: exact system reliability, cut sets and importance.

A system is drawn as a tree of blocks, each carrying a life law (a fitted
`Durnop` or a hazard model), grouped in series, parallel, k-out-of-n,
cold standby and pivotal (bridge) decompositions; a diagram drawn as a
graph is reduced to such a tree. The module evaluates the system exactly at
a mission time (reliability, mean life, B10, median, the age at a target
reliability), gives the minimal cut sets, Birnbaum importance with the risk
achievement and reduction worths, a tornado of the mean life against each
block's scale, a reliability band from the blocks' fitted bands, and a
seeded Monte Carlo cross-check. Times are in hours.

A block object placed at several places of the tree is one block with one
state (so is a standby group or a group node placed twice): the groups that
would count it twice condition on it, up to `MAX_SHARED` such blocks at
once; a diagram that shares more is refused, and `reduce_graph` gives an
exact tree for it.

A cold-standby group answers exactly where its units allow it: units of
one constant rate, exponential units of several rates and gamma units of
one scale by the closed law of their summed lives, in a group of any size;
two or three units with densities by their convolution, integrated at the
age asked (a table of it, good to some 2e-8, serves the grids and age
searches). Each integral is cut where a density jumps or bends: a caller's
own law is known only through its values, so its corners are found by
checking its density integrated over pieces of its ages against the mass
its reliability gives each piece, and where its mass lies in bodies
narrower than the integrals' pieces see, the pieces are cut at the ages
that halve their mass; mass that no density holds is said (a
RuntimeWarning, a caution in `evaluate` and `importance`). Any other group
answers from 20,000 seeded Monte Carlo lives, to about 1 in 20,000:
`importance` names the rows so computed, and both it and `evaluate` say
where such a sample saw no failure by the mission.

Routine Listings
----------------
Block, Series, Parallel, KofN, Standby, Pivot
    The diagram's nodes.
evaluate, t_at_reliability
    Exact answers at a mission; the age at a reliability.
minimal_cut_sets, importance, tornado
    Cut sets; importance measures; sensitivity of the mean life.
system_band, mc_check
    Band on the system reliability; seeded Monte Carlo check.
reduce_graph
    A drawn graph reduced to a block tree.
durnop_from_manual, nonconst_model
    Life models of blocks typed by a user or from a survivor curve.

Records
-------
PrumelResult
    Reliability, mean life, B10, median, target age and the block rows.

Examples
--------
>>> from quorvel.core.prumel import Block, Parallel, Series, evaluate
>>> from quorvel.estimate.durnop import Durnop
>>> pump = Durnop("weibull", {"beta": 2.2, "eta": 5000.0}, 2.2)
>>> valve = Durnop("exponential", {"lambda": 2e-5}, 1.0)
>>> line = Series([Parallel([Block("pump A", pump), Block("pump B", pump)]), Block("valve", valve)])
>>> print(f"R(1000 h) {evaluate(line, 1000.0).r_mission:.5f}")
R(1000 h) 0.97940
)doc"},

    {"quorvel.core.oxbrin", R"doc(Availability simulation of repairable block diagrams.

A seeded discrete-event simulation of a block diagram whose units fail by
their life laws and are repaired by a limited number of crews, with
preventive maintenance and costs: availability with its band, the
probability of no system failure, system failures and down time per
mission, each unit's failures and down time, and the costs of failures,
down time and maintenance. Built-in checks set the simulation against
closed forms where they exist. A fast path simulates non-repairable
diagrams from each unit's first life. Every unit needs a stable whole-number
id, which keys its random stream. Times are in hours.

Routine Listings
----------------
simulate_ram
    Simulate a repairable diagram over a mission.
simulate_ram_fast
    Simulate a non-repairable diagram from first lives only.
parse_number, refuse, refuse_each
    The dialog's number reading and refusals.

Records
-------
RamResult
    Availability, reliability, failures, down time and costs with their bands.
IdentityRow
    One built-in check against a closed form.
CompiledUnit
    A sampling unit of the compiled diagram.

Examples
--------
>>> from quorvel.core.oxbrin import simulate_ram
>>> from quorvel.core.prumel import Block
>>> from quorvel.estimate.durnop import Durnop
>>> pump = Block("pump", Durnop("weibull", {"beta": 2.2, "eta": 5000.0}, 2.2))
>>> res = simulate_ram(pump, 8760.0, 1000, seed=1, id_of=lambda b: 1, repair={1: {"kind": "exp", "mttr": 24.0}})
>>> print(f"availability {res.avail_mean:.4f}, {res.fail_mean:.2f} failures a year")
availability 0.9957, 1.58 failures a year
)doc"},

    {"quorvel.core.quillet", R"doc(Wear-out availability: a wearing repairable machine answered four ways.

The availability of one machine whose life is Weibull with a rising hazard
depends on what a repair does to its age. The wear-out page sets four
methods side by side: repair leaves the age as it was (the hazard on the
calendar clock, from the Markov solver), an Erlang-stage chain with the
machine's mean life, renewal at every repair (the renewal transient on a
lattice), and a seeded virtual-age simulation across restoration factors,
with two validation arms against the exact answers. The methods are also
callable one by one, with their building blocks (Weibull hazard and mean
life, repair laws, report times). Times are in hours.

Routine Listings
----------------
solve_wearout_full
    The four methods side by side, with validation.
stage_chain
    Method 2: the Erlang-stage availability chain.
renewal_transient, cycle_masses, renewal_solve
    Method 3: the renewal transient and its lattice.
virtual_age_run, next_life
    Method 4: the seeded virtual-age simulation.
weibull_hazard, weibull_mttf, repair_cdf, repair_draw, report_times
    Building blocks.

Records
-------
WearoutFullResult
    The page: the solver's record and the four methods' answers.
StageChain, RenewalTransient, VirtualAgeRun
    Methods 2, 3 and 4.

Examples
--------
>>> from quorvel.core.quillet import solve_wearout_full
>>> page = solve_wearout_full(2.2, 5020.0, 24.0, 8760.0, q=0.5, clock="operating", n_hist=2000)
>>> print(f"as bad as old {page.base.m1_a_mission:.4f}; renewed at repair {page.m3.grid_a[-1]:.4f}")
as bad as old 0.9800; renewed at repair 0.9947
)doc"},

    {"quorvel.core.ruskett", R"doc(Fault trees: top-event probability, minimal cut sets and importance.

A fault tree joins basic events (each with its probability over the
mission) through AND, OR and k-out-of-n vote gates up to a top event. The
analysis gives the exact top probability with the rare-event sum beside it,
the minimal cut sets with their probabilities, the Fussell-Vesely
importance of each basic event, and what a perfect fix of each cut set
would do to the top probability.

Routine Listings
----------------
analyze_ruskett
    Top probability, cut sets and importance of a tree.
single_fix
    The top probability with each cut set removed.

Records
-------
RuskettResult
    Top probability, rare-event sum, cut sets, importance and cautions.

Examples
--------
>>> from quorvel.core.ruskett import analyze_ruskett
>>> gates = {"no cooling": ("or", ["both pumps down", "valve stuck"]),
...          "both pumps down": ("and", ["pump A", "pump B"])}
>>> res = analyze_ruskett(gates, {"pump A": 0.028, "pump B": 0.028, "valve stuck": 0.0198}, "no cooling")
>>> print(f"P(no cooling) {res.q_top:.4e}; cut sets {[names for names, q in res.cut_sets]}")
P(no cooling) 2.0568e-02; cut sets [['valve stuck'], ['pump A', 'pump B']]
)doc"},

    {"quorvel.core.brovine", R"doc(Failure modes worksheet: risk priority ranking, criticality and downtime loss.

Each row of the worksheet is one failure mode of an item with its severity,
occurrence and detection scores (1 to 10), and optionally its failure rate,
mode ratio, probability of the effect and mean downtime. The analysis ranks
the modes by risk priority number, gives each mode's criticality over the
mission and each item's total, and prices the expected downtime.

Routine Listings
----------------
analyze_brovine
    Rank a worksheet; criticality and downtime loss where the rows carry rates.

Records
-------
BrovineResult
    The ranked modes, criticality by item and cautions.
BrovineMode
    One mode with its scores, rank, share, criticality and loss.

Examples
--------
>>> from quorvel.core.brovine import analyze_brovine
>>> res = analyze_brovine([("pump", "seal leak", 6, 5, 4), ("valve", "stuck shut", 9, 2, 6),
...                        ("sensor", "drift", 5, 6, 7)])
>>> for m in res.modes:
...     print(m.rank, m.item, m.mode, m.rpn)
1 sensor drift 210
2 pump seal leak 120
3 valve stuck shut 108
)doc"},

    {"quorvel.core.crendal", R"doc(Spare-parts stocking: the initial stock of spares for a fleet over a horizon.

A fleet of m machines draws spares as its parts fail and are replaced; with
no resupply over the horizon, the demand is Poisson with mean m M(horizon),
M the renewal function of the part's life law. The module chooses the
stock by a service target (the probability of never running short) or by
cost (holding against shortage), with the stock table and a verification
card of the identities the answer must meet. Times are in hours.

Routine Listings
----------------
optimize_spares
    Stock by service target or by cost.

Records
-------
SparesResult
    The chosen stock, its service, expected shortage and cost, the table, the card.
StockRow
    One stock level of the table.
IdentityRow
    One line of the verification card.

Examples
--------
>>> from quorvel.core.crendal import optimize_spares
>>> from quorvel.estimate.durnop import Durnop
>>> seal = Durnop("weibull", {"beta": 2.5, "eta": 8000.0}, 2.5)
>>> stock = optimize_spares(seal, 12, 16000.0, "target", target=0.95)
>>> print(f"{stock.s_star} spares meet a demand of {stock.mu:.2f} with probability {stock.achieved:.4f}")
30 spares meet a demand of 22.13 with probability 0.9569
)doc"},

    {"quorvel.core.torvish", R"doc(Maintenance scope: which severity classes of failure modes to control.

Each failure mode has a recorded downtime, a number of failures and the cost
of a preventive visit; its severity is its mean downtime per failure. The
module sorts the modes into severity classes and, for each level of control
(cover the worst class, the two worst, ...), sets the yearly cost of
preventive visits against the breakdown losses of the modes left
uncovered, and picks the cheapest level.

Routine Listings
----------------
optimize_torvish
    The cost of each control level and the best one.

Records
-------
TorvishResult
    The modes, the levels, the best level and its saving.
ModeRow
    One analysed mode.
LevelRow
    One control level with its modes and yearly costs.

Examples
--------
>>> from quorvel.core.torvish import optimize_torvish
>>> res = optimize_torvish([("seal leak", 26.0, 2, 400.0), ("bearing", 21.0, 3, 900.0),
...                         ("belt", 2.5, 1, 60.0)], loss_hr=800.0)
>>> best = res.levels[res.best]
>>> print(f"control {best.name}: {', '.join(best.modes)}; {best.total:.0f} per year")
control Class IV: seal leak, bearing, belt; 9986 per year
)doc"},

    {"quorvel.core.jovanti", R"doc(Life-cycle cost of a fleet: traced cost rows, cost curve and identity checks.

Price the life of a fleet of machines over a horizon under a policy (run to
failure, or preventive replacement every tau hours): acquisition,
corrective and preventive maintenance, downtime, spares and salvage, each
row traced to its formula, rolled up per machine and per machine-hour, with
the cumulative cost curve, advice on the preventive interval and a layer of
identities the numbers must meet. Times are in hours.

Routine Listings
----------------
JovantiInput
    One scenario: fleet, life law, horizon, policy and costs.
compute_jovanti
    The priced scenario.
e_05b
    The refusal text of a bad cost field.

Records
-------
JovantiResult
    Cost rows, totals, curve, identities, spares cells and interval advice.
CostRow, CurvePoint, Identity, SparesInfo, I2Info
    A cost row; a curve point; an identity; the spares cells; interval advice.

Examples
--------
>>> from quorvel.core.jovanti import JovantiInput, compute_jovanti
>>> from quorvel.estimate.durnop import Durnop
>>> seal = Durnop("weibull", {"beta": 2.5, "eta": 8000.0}, 2.5)
>>> lcc = compute_jovanti(JovantiInput(label="run to failure", model=seal, m=12,
...                                    horizon=16000.0, c_rep=2500.0, acq=18000.0))
>>> print(f"total {lcc.total:.0f}: " + ", ".join(f"{r.name} {r.cost:.0f}" for r in lcc.rows if r.cost))
total 271317: ACQ 216000, CM 55317
)doc"},

    {"quorvel.core.gavrosk", R"doc(Redundancy allocation: where added copies buy the most system reliability.

Chosen blocks of a block diagram may be duplicated (up to a number of
copies each, at a cost per copy). Every design is enumerated and evaluated
exactly at the mission, to find the most reliable design within a budget or
the cheapest that meets a reliability target, with the table of designs,
the efficient frontier, a greedy path that adds one copy at a time where it
gains most per cost, and cross-checks. Times are in hours.

Routine Listings
----------------
optimize_redundancy
    Exhaustive and greedy allocation by budget or by target.

Records
-------
RoptResult
    The optimum, the design table, the frontier, the greedy path, the checks.
DesignRow
    One design: copies per variable, added cost, reliability.
IdentityRow
    One cross-check.

Examples
--------
>>> from quorvel.core.gavrosk import optimize_redundancy
>>> from quorvel.core.prumel import Block
>>> from quorvel.estimate.durnop import Durnop
>>> pump = Block("pump", Durnop("weibull", {"beta": 2.5, "eta": 8000.0}, 2.5))
>>> res = optimize_redundancy(pump, 4000.0, "budget", budget=2e4, variables=[(pump, "pump", 3, 9000.0)])
>>> print(f"{res.optimum.vector[0]} pumps: R = {res.optimum.r:.4f} for {res.optimum.added_cost:.0f}")
3 pumps: R = 0.9957 for 18000
)doc"},

    {"quorvel.core.importing", R"doc(Table import: CSV, spreadsheet and JSON tables with column roles and an error grid.

A table exported from a maintenance system is read into its headers and raw
columns; each column is then given a role (time, number, count, text or
ignore) and every cell that fails its role is listed by row and column with
the reason, so that the clean columns can feed the analyses. Files are
sized before they are read and refused beyond the module's caps.

Routine Listings
----------------
load_table
    Read a .csv, .xlsx, .xls or .json file into headers and columns.
validate_columns
    Apply the roles and collect the rejected cells.

Records
-------
ImportReport
    Clean columns, rejected cells (row, header, raw value, reason) and counts.

Examples
--------
>>> from quorvel.core.importing import validate_columns
>>> report = validate_columns(["unit", "hours"], [["P-01", "P-02", "P-03"], ["1210", "-30", "1,870"]],
...                           ["text", "time"])
>>> print(report.columns[1], report.errors)
[1210.0, None, 1870.0] [(2, 'hours', '-30', 'time must be > 0')]
)doc"},

    {"quorvel.core.predict.standards.tulmar", R"doc(The part-prediction standard plug-in: parts count and part-stress models.

The plug-in answers the part editor's questions from its data tables
(environments, categories, types, styles, quality levels, the fields each
model needs, stated temperature ranges), checks a part, and computes the
failure rate of one unit of it: by the parts-count method (a generic rate
by part type and environment, times its quality factor) or by the
part-stress model of its category (microcircuits, diodes, transistors,
resistors, capacitors, connectors, boards), with every factor named in a
printed chain. Rates are in failures per million hours. The tables shipped
with the package are stand-ins with the standard's layout, not the
handbook's own data; `load` takes the folder of the real tables.

Routine Listings
----------------
load
    The plug-in, its tables verified against their manifest.
Tulmar
    The plug-in: environments, categories, types, styles, qualities, fields, compute.
pi_t, pi_t_a, num
    Temperature factors and the number a printed cell holds.

Records
-------
quorvel.core.predict.engine.Part
    The part record that `Tulmar.compute` reads.

Examples
--------
>>> from quorvel.core.predict.engine import Part
>>> from quorvel.core.predict.standards.tulmar import load
>>> op_amp = Part(ref="U2", category="microcircuit", type="Linear", quality="B", values={"years": 3})
>>> rate, factors, chain, notes = load().compute(op_amp, "GF", None)
>>> print(f"{rate:.4f} per million hours: {chain}")
0.0190 per million hours: λg 0.019 × πQ 1 × πL 1
)doc"},

    {"quorvel.core.predict.plonder", R"doc(Bill-of-materials exchange: parts lists read from CSV and projects written to it.

A bill of materials as CSV text (one part per row: reference, method,
category, type, style, quantity, quality, temperature, the value fields and
an optional fixed rate) is read into the engine's part records, row by row;
rows the standard does not offer and that carry no rate of their own, or
with a bad quantity or rate, are skipped with their line named. A whole
prediction project is written back as CSV, with cells a spreadsheet would
run as formulas escaped.

Routine Listings
----------------
import_plonder_rows
    Parts and the skipped rows (line, ref, reason).
import_plonder
    Parts with counts and the reason text.
result_line, result_text
    The texts of the import box.
export_parts
    A whole prediction project as CSV text.

Records
-------
quorvel.core.predict.engine.Part
    The part records the import returns.

Examples
--------
>>> from quorvel.core.predict.plonder import import_plonder_rows
>>> from quorvel.core.predict.standards.tulmar import load
>>> bom = "ref,category,type,qty,quality,years\nU2,microcircuit,Linear,2,B,3\nX1,crystal,Quartz,1,,\n"
>>> parts, skipped = import_plonder_rows(bom, load(), "parts_count")
>>> print([(part.ref, part.quantity) for part in parts], skipped)
[('U2', 2)] [(3, 'X1', 'category, type or style not offered by the standard')]
)doc"},

    {nullptr, nullptr},
};

}  // namespace overviews

// Finds the text by a linear scan of the two tables, comparing the whole name with case counted,
// so a prefix or a bare last component such as "hazard" does not match an entry stored under its
// full dotted name. The view need not end in a null character, because the comparison goes by
// length. The result points at text held in the table, which for the entries above is a string
// literal that lives as long as the program: the caller must not free it, and must test for
// nullptr before using it as a string.
const char* module_overview(std::string_view dotted_name) {
  // The braced list turns both arrays into plain pointers, so one loop serves tables of different
  // lengths. Each scan stops at the entry whose module is null, and that test has to come before
  // the comparison, because a string_view cannot be made from a null pointer. Without the closing
  // entry the scan would run past the array. The core table goes first and the first match wins,
  // so a name entered twice would give the earlier text. For "quorvel.core.hazard" the first entry
  // fails, the second matches, and the second table is never read.
  for (const overviews::Entry* table : {overviews::kCore, overviews::kEstimate})
    for (const overviews::Entry* e = table; e->module != nullptr; ++e)
      if (dotted_name == e->module) return e->text;
  // Reached only after both tables have been scanned to their closing entries. A parent package
  // gets no text from its children: kCore holds two names below "quorvel.core.predict" but none
  // equal to it, so that table gives no match for it. An entry with a name but a null text would
  // give the caller this same answer.
  return nullptr;
}

}  // namespace qb
