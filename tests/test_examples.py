"""The worked examples under examples/: each runs in a fresh interpreter,
exits 0 with nothing on stderr, and prints its key figures. The figures are
computed here through the API (or by hand where a closed form exists) from
the data the script itself holds, read from its top-level literal
assignments without running it. A new script needs an entry in FIGURES.
The type check of every script is in test_api.py."""
import ast
import csv
import io
import itertools
import math
import re
import subprocess
import sys
from datetime import datetime, timezone
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
SCRIPTS = sorted((ROOT / "examples").glob("*.py"))


def literals(path):
    """Top-level assignments of a script whose value is a Python literal."""
    found = {}
    for node in ast.parse(path.read_text(encoding="utf-8")).body:
        if isinstance(node, ast.Assign):
            targets, value = node.targets, node.value
        elif isinstance(node, ast.AnnAssign) and node.value is not None:
            targets, value = [node.target], node.value
        else:
            continue
        try:
            obj = ast.literal_eval(value)
        except ValueError:
            continue
        for target in targets:
            if isinstance(target, ast.Name):
                found[target.id] = obj
            elif isinstance(target, ast.Tuple) and isinstance(obj, tuple) and len(obj) == len(target.elts):
                found.update({t.id: o for t, o in zip(target.elts, obj) if isinstance(t, ast.Name)})
    return found


FIGURES = {}


def figures(script):
    """Register the function giving the texts a script must print."""
    def register(fn):
        FIGURES[script] = fn
        return fn
    return register


# ---- one entry per script ----

@figures("quickstart.py")
def _quickstart(d):
    from quorvel.core.sorvane import chi_square_gof
    from quorvel.estimate.hestrel import fit_weibull_2p, fit_weibull_rank
    model = fit_weibull_2p(d["failures"], d["suspensions"], ci=0.9)
    lo, hi = model.b_life_ci(0.10)
    (beta_lo, beta_hi), (eta_lo, eta_hi) = model.ci["beta"], model.ci["eta"]
    rank = fit_weibull_rank(d["failures"])
    gof = chi_square_gof([120, 340, 560, 800, 950, 1300, 1600, 2100, 2500, 3100])
    # Bounds as a range, each figure once, verdicts in words.
    return [f"{len(d['failures'])} failures and {len(d['suspensions'])} suspensions",
            f"{model.params['beta']:.3f}      ({beta_lo:.3f} to {beta_hi:.3f})",
            f"{model.params['eta']:.0f} h     ({eta_lo:.0f} to {eta_hi:.0f} h)",
            f"{model.reliability(2000):.4f}", f"{model.b_life(0.10):.1f} h   ({lo:.1f} to {hi:.1f} h)",
            f"{model.mttf():.1f} h", f"shape {rank.k:.3f}, scale {rank.c:.1f} h",
            f"chi2 {gof.chi2:.3f} on {gof.dof} dof", "constant rate not rejected",
            f"two-sided z at 90%: {1.6448536269514722:.4f}", "MTTF 500 h"]


@figures("life_data.py")
def _life_data(d):
    from quorvel.estimate.brastel import fit_gamma_2p
    from quorvel.estimate.hestrel import fit_weibull_2p
    from quorvel.estimate.selvane import fit_lognormal_2p
    from quorvel.estimate.zandrik import fit_candidates
    rows = list(zip(d["FLEET"]["hours"], d["FLEET"]["status"]))
    failures = [float(h) for h, s in rows if s == "F"]
    suspensions = [float(h) for h, s in rows if s == "S"]
    weibull = fit_weibull_2p(failures, suspensions, ci=0.9)
    lognormal = fit_lognormal_2p(failures, suspensions, ci=0.9)
    gamma = fit_gamma_2p(failures, suspensions, ci=0.9)
    out = [f"{len(failures)} failures and {len(suspensions)} suspensions"]
    for label, b10, (lo, hi) in [(weibull.label(), weibull.b_life(0.1), weibull.b_life_ci(0.1)),
                                 (lognormal.model.label(), lognormal.b_life(0.1), lognormal.b_life_ci(0.1)),
                                 (gamma.model.label(), gamma.b_life(0.1), gamma.b_life_ci(0.1))]:
        out += [label, f"B10 {b10:7.1f} h ({lo:7.1f}, {hi:7.1f})"]
    ranked = [row for row in fit_candidates(failures, suspensions, ci=0.9) if row.ok]
    out += [f"{k}. {row.name:26s} AICc {row.aicc:8.3f}" for k, row in enumerate(ranked, start=1)]
    return out


@figures("nonparametric.py")
def _nonparametric(d):
    from quorvel.estimate.zandrik import km_estimate, turnbull_bands
    rows, quartiles = km_estimate(d["failures"], d["suspensions"], ci=0.9)
    out = [f"{r.t:6.0f}  {r.at_risk:7d}  {r.failed:6d}  {r.censored_after:8d}  {r.s:.4f}  {r.se:.4f}  "
           f"{r.lo:.4f}  {r.hi:.4f}" for r in rows]
    out.append(f"median life: {quartiles[0.5]:.0f} h")
    curve, bands = turnbull_bands(d["lefts"], d["rights"], ci=0.9, B=1000, seed=20260826)
    out += [f"by {t:6.0f} h  S = {s:.4f}  (mass {m:.4f})  band ({lo:.4f}, {hi:.4f})"
            for (t, s, m), lo, hi in zip(curve, bands["lower"], bands["upper"])]
    return out


@figures("hazard_models.py")
def _hazard_models(d):
    from quorvel.core.hazard import HazardObject, expression_tag
    named = HazardObject.named("weibull", d["WEIBULL"], d["T_MAX"])
    mission = d["MISSION"]
    # The Weibull law in closed form.
    beta, eta = d["WEIBULL"]["beta"], d["WEIBULL"]["eta"]
    out = [f"R({mission:.0f} h) = {math.exp(-(mission / eta) ** beta):.5f}",
           f"B10 {eta * (-math.log(0.9)) ** (1 / beta):.1f} h", f"median {named.median:.1f} h"]
    # The block's numbers never come from the closed form, so the numeric-only
    # block gives the same figures; the tag is certified here in this process.
    numeric = HazardObject.expression(d["BATHTUB"], d["T_MAX"], force_numeric=True)
    out += [f"tag {expression_tag(d['BATHTUB'], d['T_MAX'])}", f"R({mission:.0f} h) = {numeric.reliability(mission):.5f}",
            f"B10 {numeric.b10:.1f} h", f"MTTF over the domain {numeric.mttf:.1f} h"]
    return out


def _pump_law(d):
    from quorvel.estimate.hestrel import fit_weibull_2p
    return fit_weibull_2p(d["PUMP_FAILURES"], d["PUMP_SUSPENSIONS"])


@figures("block_diagram.py")
def _block_diagram(d):
    from quorvel.core.prumel import Block, Parallel, Series, mc_check
    from quorvel.estimate.durnop import Durnop
    pump = _pump_law(d)
    t = d["MISSION"]
    rp, rv = pump.reliability(t), math.exp(-d["VALVE_RATE"] * t)
    # Series of a parallel pair and a valve, with the Birnbaum importances of
    # its blocks, by hand.
    r_sys = (1 - (1 - rp) ** 2) * rv
    line = Series([Parallel([Block("pump A", pump), Block("pump B", pump)]),
                   Block("valve", Durnop(kind="exponential", params={"lambda": d["VALVE_RATE"]}, shape=1.0))])
    share, half = mc_check(line, t, sims=20000, seed=20260810)
    return [f"system reliability at {t:.0f} h   {r_sys:.5f}", f"R({t:.0f} h) = {rp:.5f}", f"R({t:.0f} h) = {rv:.5f}",
            "minimal cut sets: {valve}; {pump A, pump B}", f"valve    {1 - (1 - rp) ** 2:.4f}",
            f"pump A   {rv * (1 - rp):.4f}", f"Monte Carlo check: {share:.4f} +/- {half:.4f}"]


@figures("availability.py")
def _availability(d):
    from quorvel.core.oxbrin import simulate_ram
    from quorvel.core.prumel import Block, Parallel, Series
    from quorvel.estimate.durnop import Durnop
    pump = _pump_law(d)
    line = Series([Parallel([Block("pump A", pump), Block("pump B", pump)]),
                   Block("valve", Durnop(kind="exponential", params={"lambda": d["VALVE_RATE"]}, shape=1.0))])
    ids = {"pump A": 1, "pump B": 2, "valve": 3}
    res = simulate_ram(line, d["YEAR"], d["REPLICATIONS"], seed=d["SEED"], ci=0.9, id_of=lambda n: ids[n.name],
                       repair=d["REPAIR"], crews=1, costs=d["COSTS"])
    return [f"availability           {res.avail_mean:.6f}  (90% band {res.avail_lo:.6f} to {res.avail_hi:.6f}",
            f"no system failure      {res.r_hat:.4f}", f"system failures/year   {res.fail_mean:.4f}",
            f"down hours/year {res.downtime_mean:.2f}",
            f"cost per year          {res.cost_mean:.0f}  (90% band {res.cost_lo:.0f} to {res.cost_hi:.0f})",
            f"c_fail   {res.cost_components['c_fail']:.0f}"]


@figures("fault_tree.py")
def _fault_tree(d):
    from quorvel.core.ruskett import analyze_ruskett
    q = d["events"]
    sensors = [q[f"sensor {k} fails"] for k in (1, 2, 3)]
    # At least two of three sensors, by enumeration; then the OR gate by hand.
    vote = sum(math.prod(p if bit else 1 - p for p, bit in zip(sensors, bits))
               for bits in [(1, 1, 0), (1, 0, 1), (0, 1, 1), (1, 1, 1)])
    pumps = q["pump A fails"] * q["pump B fails"]
    top = 1 - (1 - pumps) * (1 - q["valve stuck shut"]) * (1 - vote)
    res = analyze_ruskett(d["gates"], q, "no cooling")
    return ([f"= {top:.6e}", f"rare-event sum {res.q_rare:.6e}", f"{pumps:.3e}  pump A fails AND pump B fails"]
            + [f"{name:18s} {fv:.4f}" for name, fv in res.fv])


@figures("failure_modes.py")
def _failure_modes(d):
    mission, loss_hr = d["MISSION"], d["LOSS_PER_HOUR"]
    rows = sorted(d["worksheet"], key=lambda r: (r[2] * r[3] * r[4], r[2], r[3]), reverse=True)
    total = sum(r[2] * r[3] * r[4] for r in rows)
    out = []
    for rank, (item, mode, s, o, det, lam, alpha, beta, mdt) in enumerate(rows, start=1):
        events = alpha * lam * mission
        out.append(f"{rank}   {item:7s} {mode:16s} {s:2d} {o:2d} {det:2d}  {s * o * det:4d}  "
                   f"{s * o * det / total:5.1%}  {beta * events:11.3e}  {events:9.4f}  {events * mdt * loss_hr:7.0f}")
    return out


@figures("dose_response.py")
def _dose_response(d):
    from quorvel.estimate.probit import fit_probit, fit_probit_factor, relative_potency, stress_percentile, survival_at
    fit = fit_probit(d["volts"], d["tested"], d["broke"], transform="log", ci=0.9)
    out = [f"b0 {fit.b0:.3f} (se {fit.se_b0:.3f}), b1 {fit.b1:.3f} (se {fit.se_b1:.3f})",
           f"deviance {fit.deviance:.3f} on {fit.gof_dof} dof, p = {fit.gof_p:.3f}"]
    for share in (0.10, 0.50):
        sp, lo, hi = stress_percentile(fit, share)
        out.append(f"{share:.0%} break down at {sp:.1f} V  (90% bounds {lo:.1f} to {hi:.1f} V)")
    surv, lo, hi = survival_at(fit, d["rated"])
    out.append(f"{surv:.5f}  (90% bounds {lo:.5f} to {hi:.5f})")
    n = len(d["volts"])
    both = fit_probit_factor(d["volts"] * 2, d["tested"] * 2, d["broke"] + d["broke_b"], ["A"] * n + ["B"] * n,
                             transform="log", ci=0.9)
    (_, rho, lo, hi), = relative_potency(both)
    return out + [f"relative potency {rho:.3f} (90% bounds {lo:.3f} to {hi:.3f})"]


@figures("degradation.py")
def _degradation(d):
    from quorvel.estimate.felgor import fit_felgor
    from quorvel.estimate.morvick import fit_morvick
    g = fit_felgor(d["hours"], d["wear_mm"], d["WEAR_LIMIT"], ci=0.9, target_r=0.9, x0=3.15, t0=3000.0, cp=400.0, cf=3000.0,
                   insp_risk=0.02)
    w = fit_morvick(d["hours"], d["drift_pct"], d["DRIFT_LIMIT"], ci=0.9, target_r=0.9, x0=6.72, t0=3000.0, lead_time=500.0)
    return [f"mean life {g.mean_life:.0f} h", f"R(3000 h) {g.reliability(3000.0):.4f}",
            f"10% reach the limit by {g.t_star:.0f} h (planning value {g.t_star_lower:.0f} h)",
            f"B10 {g.rul.b10:.0f} h, median {g.rul.median:.0f} h, B90 {g.rul.b90:.0f} h",
            f"cost-optimal change at {g.cost.t_star:.0f} h", f"inspect at {g.inspection.times[0][1]:.0f}, ",
            f"drift {w.nu * 1000:.3f} % per 1000 h", f"mean life {w.mean_life:.0f} h",
            f"out of tolerance by {w.t_star:.0f} h", f"median {w.rul.median:.0f} h, B10 {w.rul.b10:.0f} h",
            f"alarm at {w.alarm.x_alarm:.2f} %"]


@figures("wearout_availability.py")
def _wearout_availability(d):
    from quorvel.core.markov import solve_wearout
    from quorvel.core.quillet import SPECTRUM_Q, renewal_transient, report_times, stage_chain, virtual_age_run
    beta, eta, mttr, mission, seed = d["BETA"], d["ETA"], d["MTTR"], d["MISSION"], d["SEED"]
    base = solve_wearout(beta, eta, mttr, mission)
    chain = stage_chain(base.k, base.mttf, 1.0 / mttr, mission, 8760.0)
    renewal = renewal_transient(beta, eta, "exponential", mttr, 0.5, mission)
    out = [f"MTTF {eta * math.gamma(1 + 1 / beta):.1f} h", f"A(mission) {base.m1_a_mission:.5f}",
           f"{base.k}-stage chain: steady-state A {chain.a_inf:.5f}, {chain.fail_yr:.3f} failures per year",
           f"renewal at each repair: A(mission) {renewal.grid_a[-1]:.5f}, steady state {renewal.a_inf:.5f}"]
    for q in SPECTRUM_Q:
        run = virtual_age_run(beta, eta, "exponential", mttr, 0.5, q, "operating", mission, seed=seed)
        out.append(f"{q:4.2f}                           {run.a_mission:.4f}      {run.half_mission:.4f}           "
                   f"{run.fail_yr:.3f}")
    # Two validation arms, each at the five report times.
    return out + [f"({2 * len(report_times(mission))} comparisons at 95%)"]


@figures("part_prediction.py")
def _part_prediction(d):
    from quorvel.core.predict.engine import Part
    from quorvel.core.predict.standards.tulmar import load
    std = load()
    renamed = {"s": "stress", "ohm_per_volt": "series_resistance"}
    fixed = {"ref", "description", "method", "category", "type", "style", "qty", "quality", "temperature",
             "fixed_lambda"}
    total, out = 0.0, []
    for row in d["ROWS"]:
        if "fixed_lambda" in row:
            rate = row["fixed_lambda"]
        elif row["category"] not in std.categories(row.get("method", "parts_count")):
            out.append(f"({row['ref']}): ")
            continue
        else:
            part = Part(ref=row["ref"], method=row.get("method", "parts_count"), category=row["category"],
                        type=row.get("type", ""), style=row.get("style", ""), quality=row.get("quality", ""),
                        quantity=row["qty"], temperature=row.get("temperature"),
                        values={renamed.get(k, k): v for k, v in row.items() if k not in fixed})
            rate = std.compute(part, d["ENVIRONMENT"], float(row.get("temperature", d["AMBIENT"])))[0]
        total += rate * row["qty"]
        out.append(f"{row['ref']:7s} {row['qty']:3.0f} x {rate:.5f} = {rate * row['qty']:.5f}")
    return out + [f"board failure rate {total:.5f} per million hours, MTBF {1e6 / total:,.0f} h"]


@figures("table_import.py")
def _table_import(d):
    from quorvel.core.importing import validate_columns
    from quorvel.estimate.hestrel import fit_weibull_2p
    # The same file read by the csv module instead of pandas.
    records = list(csv.reader(io.StringIO(d["EXPORT"])))
    headers, body = records[0], records[1:]
    columns = [[row[k] for row in body] for k in range(len(headers))]
    report = validate_columns(headers, columns, ["text", "time", "text", "count", "ignore"])
    hours, status = report.columns[1], report.columns[2]
    model = fit_weibull_2p([h for h, s in zip(hours, status) if h is not None and s == "F"],
                           [h for h, s in zip(hours, status) if h is not None and s == "S"])
    # The rejected cells in row order, one block.
    listed = "\n".join(f"  row {r} column {h!r}: {raw!r} - {why}" for r, h, raw, why in sorted(report.errors, key=lambda e: e[0]))
    return ([f"{len(body)} rows, {report.n_ok} cells accepted, {len(report.errors)} rejected", listed]
            + [model.label(), f"B10 {model.b_life(0.10):.0f} h, MTTF {model.mttf():.0f} h"])


@figures("work_orders.py")
def _work_orders(d):
    from quorvel.core.sorvane import repairable_unit

    def stamp(text):
        moment = datetime.fromisoformat(text)
        return moment if moment.tzinfo else moment.replace(tzinfo=timezone.utc)

    now = stamp("2025-01-01T00:00:00+00:00")
    out = []
    for asset, tag, installed, retired in d["ASSETS"]:
        start = stamp(installed)
        ages = [(stamp(t) - start).total_seconds() / 3600 for a, kind, t, _ in d["ORDERS"] if a == asset and kind == "CM"]
        end = ((stamp(retired) if retired else now) - start).total_seconds() / 3600
        fit = repairable_unit(ages, t_end=end)
        out += [f"{tag}: failures at {', '.join(f'{a:.0f}' for a in ages)} h; observed to {end:.0f} h",
                f"Laplace p {fit.laplace_p:.3f}, trend {fit.trend}; power law beta {fit.beta:.2f}"]
    bearings = {tag: sum(1 for a, kind, _, code in d["ORDERS"] if a == asset and kind == "CM" and code == "BRG")
                for asset, tag, _, _ in d["ASSETS"]}
    return out + [", ".join(f"{tag} {n}" for tag, n in bearings.items())]


@figures("repairable_fleet.py")
def _repairable_fleet(d):
    from quorvel.estimate.durnop import Durnop, renewal_function
    from quorvel.estimate.tessar import fit_check, fit_tessar, forward_card
    end, horizon = d["OBSERVED_TO"], d["HORIZON"]
    units = {tag: ([float(t) for t in times], end) for tag, times in d["HISTORY"].items()}
    fit = fit_tessar(units, kijima="I", ci=0.9)
    check = fit_check(fit)
    n = len(units)
    # The two boundary models by their own routes: renewal by the renewal
    # function of the fitted Weibull law, minimal repair by H(T) in closed form.
    renewal = n * renewal_function(Durnop(kind="weibull", params={"beta": fit.beta, "eta": fit.eta}, shape=fit.beta), end)
    minimal = n * (end / fit.eta) ** fit.beta
    card = forward_card(fit.beta, fit.eta, fit.q, horizon, cf=d["COST_FAILURE"], co=d["COST_OVERHAUL"], n_units=n)
    calendar = forward_card(fit.beta, fit.eta, fit.q, horizon, mttr=d["MTTR"])
    return [f"{n} compressors, {sum(len(t) for t in d['HISTORY'].values())} failures",
            f"shape {fit.beta:.2f} ({fit.ci_beta[0]:.2f} to {fit.ci_beta[1]:.2f}), "
            f"scale {fit.eta:.0f} h ({fit.ci_eta[0]:.0f} to {fit.ci_eta[1]:.0f})",
            f"q = {fit.q:.3f}, 90% interval {fit.q_interval[0]:.3f} to {fit.q_interval[1]:.3f}",
            f"about {round(100 * (1 - fit.q))}%", f"p = {fit.p_renewal:.2g}", f"p = {fit.p_minimal:.2g}",
            f"next failure expected in {fit.mtbf:.0f} h",
            f"{sum(len(t) for t in d['HISTORY'].values())} failures seen, model expects {check.total_fit:.1f}",
            f"renewal would expect {renewal:.1f}, minimal repair {minimal:.1f}", check.seed_line,
            f"{card.expected_failures:.2f} failures expected (fleet of {n}: {n * card.expected_failures:.1f})",
            f"every {card.t_star:,.0f} h pays: {min(rate for _, _, rate in card.grid):.4f} per operating hour against "
            f"{d['COST_FAILURE'] * card.expected_failures / horizon:.4f} without",
            f"availability {calendar.availability:.4f}, {calendar.expected_failures:.2f} failures"]


@figures("accelerated_life.py")
def _accelerated_life(d):
    from scipy.constants import physical_constants
    from quorvel.estimate.vonnik import common_shape_test, design_compare, fit_vonnik
    boltzmann_ev = physical_constants["Boltzmann constant in eV/K"][0]
    failures = [float(t) for temp in d["FAILURES"] for t in d["FAILURES"][temp]]
    fail_temp = [temp for temp in d["FAILURES"] for _ in d["FAILURES"][temp]]
    censored = [cut for temp, (n, cut) in d["SURVIVORS"].items() for _ in range(n)]
    cens_temp = [temp for temp, (n, _) in d["SURVIVORS"].items() for _ in range(n)]
    use, mission = d["USE_TEMP"], d["MISSION"]
    fit = fit_vonnik(failures, fail_temp, censored, cens_temp, use_stress=use, mission=mission, ci=0.9)
    # The use-level answers of the Arrhenius-Weibull line in closed form:
    # characteristic life exp(a + b / T) with T in kelvin.
    def kelvin(celsius):
        return celsius + 273.15

    eta_use = math.exp(fit.a + fit.b / kelvin(use))
    b10 = eta_use * (-math.log(0.9)) ** (1 / fit.shape)
    out = [f"{len(failures)} failures, {len(censored)} suspensions at {len(d['FAILURES'])} temperatures",
           f"shape {fit.shape:.3f} (se {fit.se_shape:.3f}), activation energy {fit.b * boltzmann_ev:.3f} eV",
           f"B10 {b10:.0f} h (90% bounds {fit.b10_lo:.0f} to {fit.b10_hi:.0f} h)",
           f"R({mission:.0f} h) = {math.exp(-(mission / eta_use) ** fit.shape):.4f}"]
    for temp in d["FAILURES"]:
        n_cens = d["SURVIVORS"][temp][0]
        out += [f"{temp:5.0f} C: {len(d['FAILURES'][temp]):2d} failed, {n_cens} running, "
                f"characteristic life {math.exp(fit.a + fit.b / kelvin(temp)):7.0f} h",
                f"an hour at {temp:.0f} C ages a capacitor as much as "
                f"{math.exp(fit.b * (1 / kelvin(use) - 1 / kelvin(temp))):.2f} h"]
    out.append(f"accelerate {math.exp(fit.b * (1 / kelvin(use) - 1 / kelvin(140.0))):.1f} times")
    coolest = math.exp(fit.b * (1 / kelvin(use) - 1 / kelvin(min(d["FAILURES"]))))
    out.append(f"extrapolates {math.log10(coolest):.2f} decades of acceleration")
    test = common_shape_test(fit, failures, fail_temp, censored, cens_temp)
    out.append(f"p = {test.p_shape:.3f}; the Arrhenius line against free lives: p = {test.p_line:.3f}")
    for plan in design_compare(fit, 30, 5000.0, c_unit=200.0, c_hour=0.5):
        out.append(f"se of ln B10 {plan.se_lnb10:.3f}, {plan.exp_failures:.1f} failures expected, cost {plan.cost:.0f}")
    return out


@figures("covariate_regression.py")
def _covariate_regression(d):
    from quorvel.estimate.cox import fit_cox
    from quorvel.estimate.pellimor import fit_pellimor, predict
    seals, duty, mission = d["SEALS"], d["NEW_DUTY"], d["MISSION"]
    reg = fit_pellimor([t for _, _, t, c in seals if not c], [[p, s] for p, s, _, c in seals if not c],
                       [t for _, _, t, c in seals if c], [[p, s] for p, s, _, c in seals if c],
                       transforms=["log", "linear"])
    b0, b1, b2 = reg.coefs
    # The prediction in closed form: Weibull scale exp(b0 + b1 ln p + b2 design).
    eta = math.exp(b0 + b1 * math.log(duty[0]) + b2 * duty[1])
    bounds = predict(reg, duty, mission, ci=0.9)
    b10, median = (eta * (-math.log(1 - share)) ** (1 / reg.shape) for share in (0.1, 0.5))
    out = [f"{sum(1 for *_, c in seals if not c)} failures and {sum(c for *_, c in seals)} seals still running: "
           f"shape {reg.shape:.2f}", f"pressure^{b1:.2f} (se {reg.ses[1]:.2f})",
           f"lives {math.exp(b2):.2f} times as long",
           f"B10 {b10:.0f} h (90% bounds {bounds['b10_lo']:.0f} to {bounds['b10_hi']:.0f} h), median {median:.0f} h, "
           f"R({mission:.0f} h) = {math.exp(-(mission / eta) ** reg.shape):.4f}"]
    out += [f"dropping {name}: likelihood ratio {lr:.2f}, p = {p:.2g}"
            for (_, lr, p), name in zip(reg.lr_tests, ["pressure", "design"])]
    cox = fit_cox([t for _, _, t, _ in seals], [c for *_, c in seals], [[p, s] for p, s, _, _ in seals],
                  ties="efron", ci=0.9)
    out += [f"hazard ratio {name:10s} {math.exp(b):.3f}  (90% bounds {lo:.3f} to {hi:.3f})"
            for name, b, lo, hi in zip(["per bar", "new design"], cox.coefs, cox.hr_los, cox.hr_his)]
    # The curve from the Breslow baseline: S = exp(-H0(t) exp(b . (x - mean))).
    risk = math.exp(sum(b * (x - m) for b, x, m in zip(cox.coefs, duty, cox.x_mean)))
    for t in d["CURVE_AT"]:
        h0 = max((h for time, h in cox.baseline if time <= t), default=0.0)
        out.append(f"still sealing at {t:.0f} h: {math.exp(-h0 * risk):.4f}")
    return out


@figures("warranty_returns.py")
def _warranty_returns(d):
    from scipy.stats import binom
    from quorvel.estimate.warranty import analyze_warranty
    shipped, returns, cost = d["SHIPPED"], d["RETURNS"], d["COST_PER_CLAIM"]
    fit = analyze_warranty(shipped, returns, "weibull", horizon=6, ci=0.9, period_label="month")
    n_ret = sum(map(sum, returns))
    out = [f"{len(shipped)} cohorts, {sum(shipped)} pumps shipped, {n_ret} returned ({n_ret / sum(shipped):.1%}); "
           f"{sum(shipped) - n_ret} still in the field",
           f"shape {fit.p1:.3f} (se {fit.se_p1:.3f}), scale {fit.p2:.1f} months (se {fit.se_p2:.1f})"]
    cumulative = 0.0
    for j, expected, lo, hi in fit.forecast_rows:
        cumulative += expected * cost
        out.append(f"month +{j}: {expected:5.1f} returns ({lo:5.1f} to {hi:5.1f}); cost {expected * cost:6.0f} "
                   f"({lo * cost:.0f} to {hi * cost:.0f}), reserve to date {cumulative:6.0f}")
    # Each cohort against the Weibull law at its age, with scipy's binomial band.
    for i, (n, row) in enumerate(zip(shipped, returns), start=1):
        age = len(shipped) - i + 1
        f = 1 - math.exp(-(age / fit.p2) ** fit.p1)
        lo, hi = binom.ppf(0.05, n, f), binom.ppf(0.95, n, f)
        # A cohort inside its band has nothing after the band on its line.
        mark = "  <- outside" if not lo <= sum(row) <= hi else "\n"
        out.append(f"cohort {i}: {sum(row):3.0f} returned, {n * f:5.1f} expected (band {lo:.0f} to {hi:.0f}){mark}")
    target = d["TARGET_CLAIMS"]
    out.append(f"a warranty of {fit.p2 * (-math.log(1 - target)) ** (1 / fit.p1):.1f} months")
    out.append(f"keeps claims at {1000 * target:.0f} per 1000 pumps, costing {1000 * target * cost:.0f} per 1000")
    return out


@figures("demonstration_plans.py")
def _demonstration_plans(d):
    from scipy.stats import binom
    from quorvel.estimate.kavrel import estimation_plan2, sprt_exponential, time_for_units
    r0, t, conf, c = d["R_TARGET"], d["MISSION"], d["CONF"], d["FAILURES_ALLOWED"]
    shape, mult = d["SHAPE"], d["MULTIPLE"]

    def units(multiple, beta=shape):
        """Smallest n whose test of multiple x mission passes a unit at the floor with
        at most c failures only with probability 1 - conf (Weibull: R^(multiple^beta))."""
        p_fail = 1 - r0 ** (multiple ** beta)
        return next(n for n in range(c + 1, 100000) if binom.cdf(c, n, p_fail) <= 1 - conf)

    n = units(mult)
    out = [f"test {n} units for {mult * t:.0f} h each, pass with at most {c} failure",
           f"probability {r0 ** (mult ** shape):.4f}"]
    rows = [(m, units(m)) for m in (0.5, 1.0, 1.5, 2.0, 3.0)]
    totals = [k * d["COST_UNIT"] + k * m * t * d["COST_HOUR"] for m, k in rows]
    for (m, k), total in zip(rows, totals):
        out.append(f"{m:4.1f} x mission  {k:5d}  {k * d['COST_UNIT']:10.0f} {k * m * t * d['COST_HOUR']:9.0f} {total:8.0f}"
                   + ("  <- cheapest" if total == min(totals) else "\n"))  # only the cheapest row is marked
    out.append(f"{units(mult, shape * 1.2)} units if it is 20% higher, {units(mult, shape * 0.8)} if 20% lower")
    # The operating characteristic at the floor and three better reliabilities.
    for r in (r0, r0 + 0.5 * (1 - r0), r0 + 0.8 * (1 - r0), r0 + 0.95 * (1 - r0)):
        out.append(f"true R({t:.0f} h) {r:.3f}: passes with probability {binom.cdf(c, n, 1 - r ** (mult ** shape)):.3f}")
    multiple, _ = time_for_units("reliability", r0, target_time=t, conf=conf, c_allowed=c, beta=shape,
                                 n_avail=d["UNITS_AT_HAND"])
    out.append(f"run each {multiple * t:.0f} h ({multiple:.3f} x mission); the plan then needs {units(multiple)}")
    # Wald's lines for the exponential MTBF test, by hand.
    lam_good, lam_poor = 1 / d["MTBF_GOOD"], 1 / d["MTBF_POOR"]
    slope = (lam_poor - lam_good) / math.log(lam_poor / lam_good)
    h = math.log(0.9 / 0.1) / math.log(lam_poor / lam_good)
    out.append(f"accept once f <= {slope * 1000:.4f} T/1000 - {h:.3f}, reject once f >= {slope * 1000:.4f} T/1000 + {h:.3f}")
    sprt = sprt_exponential(d["MTBF_GOOD"], d["MTBF_POOR"], 0.1, 0.1)
    out.append(f"on average {sprt.asn_good:.0f} test hours to a decision for a good design, {sprt.asn_floor:.0f}")
    plan = estimation_plan2("blife", 10.0, dist="weibull", shape_plan=shape, scale_plan=3000.0, conf=conf,
                            precision="ratio", target_prec=2.0, censor_time=2000.0)
    out.append(f"within a factor 2 at 90%: {plan.n} units")
    out.append(", ".join(f"{k} units: {ratio:.2f}" for k, ratio in plan.rows))
    return out


@figures("cost_and_design.py")
def _cost_and_design(d):
    from scipy.stats import chi2, poisson
    from quorvel.estimate.durnop import Durnop, renewal_function
    m, horizon, law = d["PUMPS"], d["HORIZON"], d["SEAL"]
    seal = Durnop(kind="weibull", params=law, shape=law["beta"])
    # Fleet demand Poisson with mean m M(H): the stock by scipy's Poisson law.
    mu = m * renewal_function(seal, horizon)
    s = next(k for k in range(1000) if poisson.cdf(k, mu) >= d["SERVICE_TARGET"])
    ks = list(range(2000))
    pmf = poisson.pmf(ks, mu)

    def short(k):
        return float(sum(p * (j - k) for j, p in zip(ks, pmf) if j > k))

    costs = [d["HOLD"] * k + d["SHORT"] * short(k) for k in range(200)]
    s_cost = costs.index(min(costs))
    out = [f"seal demand over {horizon:.0f} h: {mu:.2f}",
           f"{s} spare seals cover the demand with probability {poisson.cdf(s, mu):.4f}",
           f"{short(s):.3f} seals short",
           f"stock {s_cost}, cost {costs[s_cost]:.0f} (service {poisson.cdf(s_cost, mu):.4f})"]
    # Maintenance scope: yearly failures as half the chi-square quantile on 2r + 2
    # at the default confidence 0.6.
    rows = [(name, r, visit, down / r, 0.5 * chi2.ppf(0.6, 2 * r + 2) * down / r * d["LOSS_PER_HOUR"])
            for name, down, r, visit in d["MODES"]]
    totals = []
    for threshold in (9.0, 5.0, 3.0, 1.0, 0.0):
        covered = [row for row in rows if threshold <= 0 or row[3] > threshold]
        maint = 0.5 * chi2.ppf(0.6, 2 * sum(row[1] for row in covered) + 2) * sum(row[2] for row in covered)
        totals.append((maint, sum(row[4] for row in rows if row not in covered), [row[0] for row in covered]))
    for maint, lost, covered in totals:
        out.append(f"covers {len(covered)} mode(s): maintenance {maint:6.0f}, breakdowns {lost:6.0f}, "
                   f"total {maint + lost:6.0f}")
    best = min(totals, key=lambda x: x[0] + x[1])
    out.append(f"cover: {', '.join(best[2])}")
    # Life-cycle cost: run to failure by the renewal function; replacement every
    # tau as H / tau intervals, each with M(tau) failures.
    cst, tau = d["COSTS"], d["TAU"]
    acq = m * cst["acq"] + cst["install"]
    per_failure_down = cst["h_dt"] * cst["c_dt"]
    n_pm = m * (horizon / tau) * renewal_function(seal, tau)
    rtf = acq + mu * cst["c_rep"] + mu * per_failure_down - cst["salvage"]
    pm = acq + n_pm * cst["c_rep"] + m * (horizon / tau) * cst["c_pm"] + n_pm * per_failure_down - cst["salvage"]
    out += [f"total {rtf:7.0f} ({rtf / (m * horizon):.3f} per pump-hour; {mu:.1f} failures): ACQ {acq:.0f}, "
            f"CM {mu * cst['c_rep']:.0f}, DOWN {mu * per_failure_down:.0f}, SALV {-cst['salvage']:.0f}",
            f"total {pm:7.0f} ({pm / (m * horizon):.3f} per pump-hour; {n_pm:.1f} failures)",
            f"{cst['c_rep'] / (law['eta'] * math.gamma(1 + 1 / law['beta'])):.4f} run to failure"]
    # Redundancy: a series of parallel groups, every design within the budget.
    rel = [math.exp(-(d["MISSION"] / eta) ** beta) for _, beta, eta, _, _ in d["STATION"]]
    designs = []
    for vec in itertools.product(*[range(1, most + 1) for *_, most, _ in d["STATION"]]):
        cost = sum((k - 1) * c for (*_, c), k in zip(d["STATION"], vec))
        designs.append((vec, cost, math.prod(1 - (1 - r) ** k for r, k in zip(rel, vec))))
    vec, cost, r = max((x for x in designs if x[1] <= d["BUDGET"]), key=lambda x: (x[2], -x[1]))
    copies = ", ".join(f"{k} x {name}" for (name, *_), k in zip(d["STATION"], vec))
    out.append(f"{copies}: R = {r:.4f} for {cost:.0f} (one of each: R = {math.prod(rel):.4f})")
    return out


# ---- the tests ----

def test_every_script_has_its_figures():
    assert sorted(FIGURES) == [p.name for p in SCRIPTS]


# The symbolic certification of a hazard expression has a time box in wall
# time (5 s after its child process is ready); on a busy machine the box can
# close before the child is done, and the script then prints the numeric tag.
# These tests read the figures, not the box (the hazard tests cover the box),
# so the scripts run with the box widened; everything else runs as `python
# script.py` runs it, the spawned child included.
RUN_WITH_WIDE_BOX = ("import runpy, sys\n"
                     "import quorvel.core.hazard as hazard\n"
                     "hazard.SYM_BOX_SECONDS = 600.0\n"
                     "sys.argv = sys.argv[1:]\n"
                     "runpy.run_path(sys.argv[0], run_name='__main__')\n")


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda p: p.stem)
def test_script_runs_and_prints_its_key_figures(script, tmp_path):
    command = [sys.executable, "-c", RUN_WITH_WIDE_BOX, str(script)] if script.name == "hazard_models.py" \
        else [sys.executable, str(script)]
    run = subprocess.run(command, capture_output=True, text=True, cwd=tmp_path, timeout=600)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    missing = [text for text in FIGURES[script.name](literals(script)) if text not in run.stdout]
    assert not missing, f"not printed: {missing}\n--- output ---\n{run.stdout}"
    faults = reading_faults(run.stdout)
    assert not faults, f"{faults}\n--- output ---\n{run.stdout}"


def reading_faults(text):
    """What an engineer should not meet in an example's output: a float in its
    full repr (more than eight significant digits), a bare True or False
    instead of a verdict in words, a missed seeded check left unexplained."""
    faults = [f"raw float {number}" for number in re.findall(r"(?<![\w.])\d+\.\d+(?:e[-+]?\d+)?", text)
              if len(number.split("e")[0].replace(".", "").lstrip("0")) > 8]
    faults += [f"bare {word}" for word in re.findall(r"\b(True|False)\b", text)]
    if "first miss" in text and "an occasional miss is expected" not in text:
        faults.append("a missed seeded check without the word that a miss now and then is expected")
    return faults


@pytest.mark.parametrize("text,expected", [
    ("  beta 90% bounds (1.3581684404109247, 3.5922906220726945)", ["raw float 1.3581684404109247",
                                                                    "raw float 3.5922906220726945"]),
    ("two-sided z at 90%: 1.6448536269514722", ["raw float 1.6448536269514722"]),
    ("chi2 4.143 on 5 dof, constant: True", ["bare True"]),
    ("validation: missed\n  first miss at 2190 h", ["a missed seeded check without the word that a miss now "
                                                    "and then is expected"]),
    ("lambda 0.00018906 per hour, MTBF 1,645,024 h, 1.2e-05, at 1.0000000 h", []),
])
def test_reading_faults_are_found(text, expected):
    assert reading_faults(text) == expected

