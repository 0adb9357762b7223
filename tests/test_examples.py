"""The worked examples under examples/: each runs in a fresh interpreter,
exits 0 with nothing on stderr, and prints its key figures. The figures are
computed here through the API (or by hand where a closed form exists) from
the data the script itself holds, read from its top-level literal
assignments without running it. A new script needs an entry in FIGURES.
The type check of every script is in test_api.py."""
import ast
import csv
import io
import math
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
    from quorvel.estimate.hestrel import fit_weibull_2p, fit_weibull_rank
    model = fit_weibull_2p(d["failures"], d["suspensions"], ci=0.9)
    lo, hi = model.b_life_ci(0.10)
    rank = fit_weibull_rank(d["failures"])
    return [model.label(), f"{model.reliability(2000):.4f}", f"{model.b_life(0.10):.1f} h",
            f"({lo:.1f}, {hi:.1f}) h", f"{model.mttf():.1f} h", f"shape {rank.k:.3f}, scale {rank.c:.1f}"]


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
    from quorvel.core.quillet import SPECTRUM_Q, renewal_transient, stage_chain, virtual_age_run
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
    return out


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
            rate = std.compute(part, "GF", float(row.get("temperature", 40.0)))[0]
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
    return ([f"{len(body)} rows, {report.n_ok} cells accepted, {len(report.errors)} rejected"]
            + [f"row {r} column {h!r}: {raw!r} - {why}" for r, h, raw, why in report.errors]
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


# ---- the tests ----

def test_every_script_has_its_figures():
    assert sorted(FIGURES) == [p.name for p in SCRIPTS]


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda p: p.stem)
def test_script_runs_and_prints_its_key_figures(script, tmp_path):
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, cwd=tmp_path, timeout=600)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    missing = [text for text in FIGURES[script.name](literals(script)) if text not in run.stdout]
    assert not missing, f"not printed: {missing}\n--- output ---\n{run.stdout}"

